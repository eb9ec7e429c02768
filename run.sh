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
# Installing the VM stand-in creates the Ostrid_Dir folder in the device's
# file system, where the daemon writes its trace log; one line says whether
# the log is on (the DWORD setting TraceLog is 1) and where. The network's
# output goes to run/radio.log under the device root (`ostrid log --radio`).
# The daemon's standard error passes through `ostrid log --annotate`, which
# names each Windows error number in brackets (error=10048
# [WSAEADDRINUSE: address already in use]).
# Every helper the script starts (the network, the process that waits for
# the daemon to listen, the annotating filter) runs in a process group of its
# own and ends with the script, however the daemon ends: nothing is left
# holding the terminal or a pipe on the script's output.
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

# The daemon writes its trace log only when TraceLog is exactly 1, to
# Ostrid_Dir, a backslash and OstridDaemon.log.txt.
setting() { "$tool" reg query "$key" /v "$1" 2>/dev/null | sed -n "s/^    $1    REG_[A-Z_]*    //p"; }
if [ "$(setting TraceLog)" = 0x1 ]; then
  echo "trace log: on, $(setting Ostrid_Dir)\OstridDaemon.log.txt (ostrid log shows it)"
else
  echo "trace log: off (ostrid reg add '$key' /v TraceLog /t REG_DWORD /d 1 /f turns it on)"
fi

radio_pid=""
waiter_pid=""
annotator_pid=""
daemon_pid=""
# stop_group PID: ends the helper PID and everything in its process group.
# (Each kill may find its process ended already; under set -e a failed last
# command of an && list would end the shell with status 1.)
stop_group() {
  kill -TERM -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  # What ignored SIGTERM, or a child that outlived its leader.
  kill -KILL -- "-$1" 2>/dev/null || true
}
stop_helpers() {
  if [ -n "$waiter_pid" ]; then stop_group "$waiter_pid"; fi
  # The filter ends by itself once the daemon's standard error is closed,
  # after the daemon's last lines; bounded, as a process the daemon started
  # may hold it still.
  if [ -n "$annotator_pid" ]; then
    for _ in $(seq 1 50); do
      kill -0 "$annotator_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_group "$annotator_pid"
  fi
  if [ -n "$radio_pid" ]; then stop_group "$radio_pid"; fi
}
trap stop_helpers EXIT
if [ "${OSTRID_RADIO:-sim}" = "sim" ] || [ -z "${OSTRID_RADIO:-}" ]; then
  # run/radio.log, made as the device's own files are: the folder must be
  # no link; the output goes to a file made exclusively under a random name,
  # which replaces run/radio.log by rename (nothing planted there is
  # followed) once this network serves. When another network serves the
  # device already, its log stays as it is.
  run_dir="$device/run"
  mkdir -p -m 0700 "$run_dir"
  if [ -L "$run_dir" ] || [ ! -d "$run_dir" ]; then
    echo "error: $run_dir is not a folder of the device (a link?): remove it and run again" >&2
    exit 1
  fi
  radio_out="$(mktemp "$run_dir/radio.log.XXXXXX")"
  setsid "$tool" radio serve >"$radio_out" 2>&1 &
  radio_pid=$!
  # Wait for the network to listen; one that serves the device already is kept.
  for _ in $(seq 1 50); do
    grep -q "radio: serving" "$radio_out" && break
    if ! kill -0 "$radio_pid" 2>/dev/null; then
      wait "$radio_pid" 2>/dev/null || true
      radio_pid=""
      break
    fi
    sleep 0.1
  done
  cat "$radio_out"
  if [ -n "$radio_pid" ]; then
    mv -T -f "$radio_out" "$run_dir/radio.log"
    echo "The simulated network's further output goes to $run_dir/radio.log (ostrid log --radio shows it)"
  else
    rm -f "$radio_out"
  fi
fi

# One line once the daemon listens (the started event carries no address, the
# registry value the daemon published does). Bounded, so that it ends by
# itself too when the daemon never gets that far.
setsid bash -c 'address="$("$1" daemon wait-started --timeout 60 2>/dev/null | sed -n "s/^started: //p")"
  [ -z "$address" ] || { "$1" daemon wait-registered --timeout 10 >/dev/null; echo "listening on $address, device $2"; }' waiter "$tool" "$device" &
waiter_pid=$!

# The daemon runs in the background so that this shell can pass on SIGINT and
# SIGTERM sent to it alone (Ctrl-C at a terminal reaches the daemon directly
# as well; a second stop request is harmless). The daemon waits for both
# signals with sigwait, so the SIGINT that a shell ignores in its background
# jobs still reaches it.
# The filter runs in a session of its own, so that Ctrl-C at a terminal
# does not end it before the daemon's last lines; the script keeps no copy
# of the pipe, so the filter sees its end when the daemon's is closed.
exec {daemon_stderr}> >(exec setsid "$tool" log --annotate >&2)
annotator_pid=$!
"$BUILD_DIR/ostrid-daemon" 2>&"$daemon_stderr" &
daemon_pid=$!
exec {daemon_stderr}>&-
trap 'kill -INT "$daemon_pid" 2>/dev/null || true' INT
trap 'kill -TERM "$daemon_pid" 2>/dev/null || true' TERM HUP
# wait also returns when a trapped signal arrives, while the daemon may still
# run; the last wait gives the status of the daemon that has ended.
while kill -0 "$daemon_pid" 2>/dev/null; do
  wait "$daemon_pid" || true
done
status=0
wait "$daemon_pid" || status=$?
exit "$status"
