ostrid window create --class VmWin > /dev/null &
until hwnd="$(ostrid window find --class VmWin 2>/dev/null)"; do sleep 0.1; done
ostrid vm open 5000 "$hwnd"
ostrid network send --dir "$NETDIR" --from +447700900123 --to +15555550101 --port 5000 --text Hello
ostrid vm read 5000 --json    # {"port":5000,"address":"sms://+447700900123",...,"text":"Hello"}
