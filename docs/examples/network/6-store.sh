export OSTRID_DEVICE="$PWD/c"
ostrid reg add 'HKCU\Software\Ostrid' /v Ostrid_Dir /d '\Ostrid' /f   # where the VM and its inbox go
ostrid vm install > /dev/null
ostrid push add 7000 --filter '+1555*' --suite Suite --vendor Vendor --class MyClass
OSTRID_DEVICE="$PWD/a" ostrid vm send sms://+15555550103:7000 --text 'Wake up'   # 00: the network took it
ostrid network messages --dir "$NETDIR" | grep 'waiting for +15555550103'
# A restart of the network loses nothing: NETDIR/network.db keeps it.
kill "$network"; wait "$network" || true
ostrid network serve --dir "$NETDIR" > serve-again.log &
network=$!
until grep -q '^network: serving' serve-again.log; do sleep 0.1; done
ostrid network messages --dir "$NETDIR" | grep 'waiting for +15555550103'
ostrid-daemon > c.log 2>&1 &  # C's daemon registers, takes the message and starts C's VM
until [ -s c/fs/Ostrid/push-inbox.jsonl ]; do sleep 0.2; done   # the VM started and read it
cat c/fs/Ostrid/push-inbox.jsonl
ostrid network messages --dir "$NETDIR" | grep 'delivered to +15555550103'
