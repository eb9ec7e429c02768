ostrid window create --class VmWin > /dev/null &
until hwnd="$(ostrid window find --class VmWin 2>/dev/null)"; do sleep 0.1; done
ostrid vm open 5000 "$hwnd"
ostrid radio deliver --from +4471234567 --port 5000 --text Hi --time 2009-06-01T00:00:00Z
ostrid vm read 5000 --json
# {"port":5000,"address":"sms://+4471234567","binary":false,"timestamp":1243814400000,"text":"Hi"}
ostrid vm close 5000
