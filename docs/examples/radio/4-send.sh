ostrid reg add 'HKCU\Software\Ostrid' /v RunWmaTck /t REG_DWORD /d 1 /f
rm -f ready
ostrid vm wait sms://:6000 --json --ready-file ready &   # prints: ostrid: waiting on sms://:6000
until [ -e ready ] || ! kill -0 "$!" 2>/dev/null; do sleep 0.05; done   # until the wait is armed
ostrid vm send sms://+15555550100:6000 --text Hi     # 00
wait "$!"                                             # the waiting test kit prints the message
ostrid radio sent                                     # the outbox, one line an SMS
ostrid radio sent --json                              # radio/outbox.jsonl as stored, the TPDU under "pdu"
