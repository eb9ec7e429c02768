# The reader has started the daemon as in "The daemon: start, check, stop".
. "$OSTRID_EXAMPLES/daemon/1-start.sh"
