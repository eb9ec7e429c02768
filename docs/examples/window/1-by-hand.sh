ostrid window create --class VmWin &                 # prints its handle, then each message it receives
until hwnd="$(ostrid window find --class VmWin 2>/dev/null)"; do sleep 0.1; done
ostrid vm open 5000 "$hwnd"                          # 0x00000000
ostrid vm open 5000 "$hwnd" || echo "exit $?"        # 0x800700B7, exit 1: still open
ostrid vm close 5000                                 # 0x00000000
