for d in a b; do              # C's daemon stays stopped for now
  export OSTRID_DEVICE="$PWD/$d"
  ostrid reg add 'HKCU\Software\Ostrid' /v RunWmaTck /t REG_DWORD /d 1 /f   # the test kit's mode
  ostrid-daemon > "$d.log" 2>&1 &
  ostrid daemon wait-started --timeout 30   # started: 127.0.0.2:27021, then 127.0.0.3:27021
done
# Each daemon registers with the network 2 s after its start.
for n in +15555550101 +15555550102; do
  until ostrid network status --dir "$NETDIR" | grep -q "^$n .*daemon running.*([1-9][0-9]* for messages)"; do
    sleep 0.2
  done
done
