ostrid vm install             # prints the installed path
ostrid push add 5000 --filter '+44*' --suite Suite --vendor Vendor --class MyClass
ostrid push list
ostrid radio deliver --from +4471234567 --port 5000 --text Hi
until [ -s "$OSTRID_DEVICE/fs/Ostrid/push-inbox.jsonl" ]; do sleep 0.2; done   # the VM starts and reads
cat "$OSTRID_DEVICE/fs/Ostrid/push-inbox.jsonl"
