export NETDIR="$PWD/net"
ostrid network serve --dir "$NETDIR" > network.log &
until grep -q '^network: serving' network.log; do sleep 0.1; done
ostrid network join --dir "$NETDIR"         # prints: joined as +15555550101 at 127.0.0.2
ostrid-daemon &
ostrid daemon wait-started --timeout 30
# The daemon registers with the network 2 s after its start.
until ostrid network send --dir "$NETDIR" --from +15550000 --to +15555550101 --text probe 2>/dev/null; do
  sleep 0.5
done
