ostrid vm install             # prints the installed path
ostrid reg add 'HKCU\Software\Ostrid\PushRegistry\sms' /v 5000 /d '+44*\tSuite\tVendor\tMyClass' /f
ostrid radio deliver --from +4471234567 --port 5000 --text Hi
until [ -s "$OSTRID_DEVICE/fs/Ostrid/push-inbox.jsonl" ]; do sleep 0.2; done   # the VM starts and reads
cat "$OSTRID_DEVICE/fs/Ostrid/push-inbox.jsonl"
