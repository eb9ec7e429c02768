# Each SMS to a number no member has: one run of the program, its JSON on
# standard input; exit status 0 is the sender's success.
ostrid network gateway exec --dir "$NETDIR" -- sh -c 'cat >> "$1"' handler "$PWD/handed.jsonl" > gateway.log &
until grep -q '^gateway: registered' gateway.log; do sleep 0.1; done
ostrid reg add 'HKCU\Software\Ostrid' /v RunWmaTck /t REG_DWORD /d 1 /f
ostrid vm send sms://+447700900123:6000 --text Hi    # 00
cat handed.jsonl    # {"from":"+15555550101","time":"...","mr":0,"to":"+447700900123",...,"pdu":"..."}
