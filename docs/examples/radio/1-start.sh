ostrid radio serve &          # prints: radio: serving +15555550100 at <root>/run/radio.sock
ostrid-daemon &
ostrid daemon wait-started --timeout 30
# The daemon registers with the radio 2 s after its start; an SMS without a
# port is refused until then, and ignored by the daemon after.
until ostrid radio deliver --from +15550000 --text probe 2>/dev/null; do sleep 0.5; done
