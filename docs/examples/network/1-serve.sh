export NETDIR="$PWD/net"      # the network's folder (default: ~/.local/state/ostrid/network)
ostrid network serve --dir "$NETDIR" > serve.log &
network=$!
until grep -q '^network: serving' serve.log; do sleep 0.1; done
