mkdir -m 700 a b c            # three device roots
for d in a b c; do OSTRID_DEVICE="$PWD/$d" ostrid network join --dir "$NETDIR"; done
# joined as +15555550101 at 127.0.0.2
# joined as +15555550102 at 127.0.0.3
# joined as +15555550103 at 127.0.0.4
cat a/radio/number a/radio/address   # what the device keeps: +15555550101, 127.0.0.2
