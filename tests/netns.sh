#!/bin/sh
# Runs a test program in a private network namespace with loopback up, so
# that daemons started by it can bind the fixed IPC port without meeting
# another test's daemon. Where namespaces are not allowed it runs the program
# directly (CTest then serialises these tests through a resource lock).
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec "$@"' sh "$@"
fi
exec "$@"
