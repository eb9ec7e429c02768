# The reader has gone through "SMS through the simulated radio" up to its
# first delivery: the radio and the daemon run, and port 5000 got a message.
. "$OSTRID_EXAMPLES/radio/setup.sh"
. "$OSTRID_EXAMPLES/radio/1-start.sh"
. "$OSTRID_EXAMPLES/radio/2-deliver.sh"
