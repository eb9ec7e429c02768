#!/usr/bin/env bash
# Builds the daemon and the ostrid tool (nothing else: tests and benchmarks are
# test.sh's), prepares the default device (or $OSTRID_DEVICE): the
# installation directory setting Ostrid_Dir (\Ostrid when unset) and the VM
# stand-in Ostrid_VM.exe in it; starts the simulated network beside the daemon
# (unless OSTRID_RADIO names another radio, or a network already serves the
# device), then runs the daemon in the foreground and prints one line once it
# listens. Stop both with Ctrl-C or `ostrid daemon stop`; the exit status is
# the daemon's (0 for an orderly stop).
#
# When a daemon already runs on the device, it says so in one line and exits 0
# without starting anything: the device has its daemon, as asked, and the
# daemon itself treats a second start the same way.
set -euo pipefail
OSTRID_TOP="$(cd "$(dirname "$0")" && pwd)"
. "$OSTRID_TOP/scripts_common.sh"
ostrid_install_packages
BUILD_DIR="${BUILD_DIR:-$OSTRID_TOP/build}"
ostrid_configure "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j "$(nproc)" --target ostrid-daemon ostrid
tool="$BUILD_DIR/ostrid"

# The device root by the platform's rule (OSTRID_DEVICE made absolute, else
# the XDG state directory), for the messages below.
device="$(realpath -m "${OSTRID_DEVICE:-${XDG_STATE_HOME:-$HOME/.local/state}/ostrid/device}")"
if status_text="$("$tool" daemon status 2>/dev/null)"; then
  address="$(sed -n 's/^OstridDaemon: //p' <<<"$status_text")"
  echo "A daemon already runs on device $device (listening on $address); stop it with \`$tool daemon stop\`."
  exit 0
fi

key='HKCU\Software\Ostrid'
if ! "$tool" reg query "$key" /v Ostrid_Dir >/dev/null 2>&1; then
  "$tool" reg add "$key" /v Ostrid_Dir /d '\Ostrid' /f >/dev/null
fi
echo "Installed the VM stand-in: $("$tool" vm install)"

radio_pid=""
waiter_pid=""
daemon_pid=""
# (Each kill may find its process ended already; under set -e a failed last
# command of an && list would end the shell with status 1.)
stop_helpers() {
  if [ -n "$waiter_pid" ]; then kill "$waiter_pid" 2>/dev/null || true; fi
  if [ -n "$radio_pid" ]; then
    kill "$radio_pid" 2>/dev/null || true
    wait "$radio_pid" 2>/dev/null || true
  fi
}
trap stop_helpers EXIT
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

# One line once the daemon listens (the started event carries no address, the
# registry value the daemon published does).
(
  address="$("$tool" daemon wait-started 2>/dev/null | sed -n 's/^started: //p')"
  [ -n "$address" ] && echo "listening on $address, device $device"
) &
waiter_pid=$!

# The daemon runs in the background so that this shell can pass on SIGINT and
# SIGTERM sent to it alone (Ctrl-C at a terminal reaches the daemon directly
# as well; a second stop request is harmless). The daemon waits for both
# signals with sigwait, so the SIGINT that a shell ignores in its background
# jobs still reaches it.
"$BUILD_DIR/ostrid-daemon" &
daemon_pid=$!
trap 'kill -INT "$daemon_pid" 2>/dev/null || true' INT
trap 'kill -TERM "$daemon_pid" 2>/dev/null || true' TERM
# wait also returns when a trapped signal arrives, while the daemon may still
# run; the last wait gives the status of the daemon that has ended.
while kill -0 "$daemon_pid" 2>/dev/null; do
  wait "$daemon_pid" || true
done
status=0
wait "$daemon_pid" || status=$?
exit "$status"
