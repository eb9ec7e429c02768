#!/usr/bin/env bash
# Builds the daemon and the ostrid tool, prepares the default device (or
# $OSTRID_DEVICE): the installation directory setting Ostrid_Dir (\Ostrid when
# unset) and the VM stand-in Ostrid_VM.exe in it; starts the simulated network
# beside the daemon (unless OSTRID_RADIO names another radio, or a network
# already serves the device), then runs the daemon in the foreground. Stop
# both with Ctrl-C or `ostrid daemon stop`.
set -euo pipefail
OSTRID_TOP="$(cd "$(dirname "$0")" && pwd)"
. "$OSTRID_TOP/scripts_common.sh"
ostrid_install_packages
BUILD_DIR="${BUILD_DIR:-$OSTRID_TOP/build}"
ostrid_build "$BUILD_DIR"
tool="$BUILD_DIR/ostrid"
echo "Built: $tool (the tool) and $BUILD_DIR/ostrid-daemon"

key='HKCU\Software\Ostrid'
if ! "$tool" reg query "$key" /v Ostrid_Dir >/dev/null 2>&1; then
  "$tool" reg add "$key" /v Ostrid_Dir /d '\Ostrid' /f >/dev/null
fi
echo "Installed the VM stand-in: $("$tool" vm install)"

radio_pid=""
stop_radio() { [ -n "$radio_pid" ] && kill "$radio_pid" 2>/dev/null && wait "$radio_pid" 2>/dev/null; true; }
if [ "${OSTRID_RADIO:-sim}" = "sim" ] || [ -z "${OSTRID_RADIO:-}" ]; then
  radio_log="$(mktemp "${TMPDIR:-/tmp}/ostrid-radio.XXXXXX")"
  "$tool" radio serve >"$radio_log" 2>&1 &
  radio_pid=$!
  # Wait for the network to listen; one that serves the device already is kept.
  for _ in $(seq 1 50); do
    grep -q "radio: serving" "$radio_log" && break
    if ! kill -0 "$radio_pid" 2>/dev/null; then
      radio_pid=""
      break
    fi
    sleep 0.1
  done
  cat "$radio_log"
  [ -n "$radio_pid" ] && echo "The simulated network's further output goes to $radio_log"
fi
trap stop_radio EXIT

echo "Starting the daemon: $BUILD_DIR/ostrid-daemon"
status=0
"$BUILD_DIR/ostrid-daemon" || status=$?
exit "$status"
