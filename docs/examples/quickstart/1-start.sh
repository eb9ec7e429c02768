export PATH="$PWD/build:$PATH"   # the programs ./run.sh built
ostrid radio serve &             # the simulated network; prints: radio: serving +15555550100 at <root>/run/radio.sock
radio=$!
ostrid-daemon &
ostrid daemon wait-started --timeout 30      # prints: started: 127.0.0.1:27021
ostrid daemon wait-registered --timeout 30   # prints: registered: radio at <root>/run/radio.sock
