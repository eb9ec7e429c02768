ostrid radio serve &          # prints: radio: serving +15555550100 at <root>/run/radio.sock
ostrid-daemon &
ostrid daemon wait-started --timeout 30
# The daemon registers with the radio 2 s after its start; a delivery fails
# until then ("the daemon has not registered with the radio yet").
ostrid daemon wait-registered --timeout 30   # prints: registered: radio at <root>/run/radio.sock
