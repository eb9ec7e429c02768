# The reader has gone through "The daemon: start, check, stop": the settings
# are in place and that daemon has ended.
. "$OSTRID_EXAMPLES/daemon/1-start.sh"
. "$OSTRID_EXAMPLES/daemon/3-stop.sh"
