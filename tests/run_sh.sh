#!/usr/bin/env bash
# ./run.sh as a user runs it, with a pipe on its output (as `./run.sh | tee`
# or a terminal's pipe): whatever way its daemon ends, the script ends, the
# pipe reaches its end (no helper holds it) and no process of it remains.
# It leaves nothing in TMPDIR, the network's output is in run/radio.log under
# the device root, one line says whether the trace log is on, and the
# daemon's standard error shows each error number with its name.
#
#   run_sh.sh SOURCE_DIR BUILD_DIR
# Starts daemons on the fixed port: CMake runs it through tests/netns.sh.
set -euo pipefail
src="$1"
build="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Each run.sh carries a mark of its own in its environment, which every
# process it starts inherits; none may be left once the pipe has ended.
mark_of() { echo "OSTRID_RUN_SH_TEST=$1-$$"; }
left_behind() {
  local f
  for f in /proc/[0-9]*/environ; do
    if tr '\0' '\n' <"$f" 2>/dev/null | grep -qxF "$(mark_of "$1")"; then
      echo "${f%/environ} $(tr '\0' ' ' <"${f%/environ}/cmdline" 2>/dev/null)"
    fi
  done
}

# start_run NAME: starts run.sh on the device $work/NAME with its output
# through a pipe into $work/NAME.out; the pipeline's end writes run.sh's
# status to $work/NAME.status. Sets run_pid (run.sh) and pipe_pid.
start_run() {
  local name="$1"
  mkdir -p "$work/$name.tmp"
  (
    set +e
    env "$(mark_of "$name")" OSTRID_DEVICE="$work/$name" BUILD_DIR="$build" TMPDIR="$work/$name.tmp" \
      "$src/run.sh" 2>&1 &
    echo "$!" >"$work/$name.pid"
    wait "$!"
    echo "$?" >"$work/$name.status"
  ) | cat >"$work/$name.out" &
  pipe_pid=$!
  until [ -s "$work/$name.pid" ]; do sleep 0.05; done
  run_pid="$(cat "$work/$name.pid")"
}

# finish_run NAME WANTED_STATUS: the pipe must reach its end within 60 s,
# run.sh must have ended with WANTED_STATUS ("nonzero" for any failure), and
# nothing of it may remain.
finish_run() {
  local name="$1" wanted="$2" waited=0
  while kill -0 "$pipe_pid" 2>/dev/null; do
    if [ "$waited" -ge 600 ]; then
      fail "$name: the pipe on run.sh's output has not ended after 60 s; its holders:"
      left_behind "$name" >&2
      kill -KILL "$pipe_pid" 2>/dev/null || true
      break
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  wait "$pipe_pid" 2>/dev/null || true
  local status
  status="$(cat "$work/$name.status" 2>/dev/null || echo none)"
  if [ "$wanted" = nonzero ]; then
    [ "$status" != 0 ] && [ "$status" != none ] || fail "$name: run.sh ended with status $status, not a failure"
  else
    [ "$status" = "$wanted" ] || fail "$name: run.sh ended with status $status, not $wanted"
  fi
  local left
  left="$(left_behind "$name")"
  [ -z "$left" ] || fail "$name: processes of run.sh remain: $left"
  [ -z "$(ls -A "$work/$name.tmp")" ] || fail "$name: run.sh left files in TMPDIR: $(ls -A "$work/$name.tmp")"
  [ -f "$work/$name/run/radio.log" ] && [ ! -L "$work/$name/run/radio.log" ] ||
    fail "$name: no run/radio.log under the device root"
  grep -q "^radio: serving " "$work/$name/run/radio.log" || fail "$name: run/radio.log lacks the network's line"
  [ -d "$work/$name/fs/Ostrid" ] || fail "$name: the Ostrid_Dir folder fs/Ostrid was not made"
  if [ "$failed" = 1 ]; then
    echo "--- run.sh's output:" >&2
    cat "$work/$name.out" >&2
  fi
}

expect_line() {
  grep -qxF "$2" "$work/$1.out" || fail "$1: no line '$2' in run.sh's output"
}

wait_for_line() {
  local name="$1" text="$2"
  for _ in $(seq 1 600); do
    grep -qF "$text" "$work/$name.out" && return 0
    kill -0 "$pipe_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "$name: run.sh never printed '$text'"
  return 1
}

# 1. The port is held by another device's daemon: this daemon fails before
# it listens, and the script ends with everything it started.
other="$work/other"
OSTRID_DEVICE="$other" "$build/ostrid-daemon" >/dev/null 2>&1 &
other_pid=$!
OSTRID_DEVICE="$other" "$build/ostrid" daemon wait-started --timeout 30 >/dev/null
start_run held
finish_run held nonzero
# The daemon's bind error, named; its last line as well, before the script ends.
grep -qF 'bind(127.0.0.1:27021) failed, error=10048 [WSAEADDRINUSE: address already in use]' "$work/held.out" ||
  fail "held: the daemon's bind error is not annotated in run.sh's output"
grep -qF 'caught -2147014848 [HRESULT_FROM_WIN32(WSAEADDRINUSE): address already in use]' "$work/held.out" ||
  fail "held: the daemon's last error line is not annotated in run.sh's output"
expect_line held "trace log: off (ostrid reg add 'HKCU\\Software\\Ostrid' /v TraceLog /t REG_DWORD /d 1 /f turns it on)"
OSTRID_DEVICE="$other" "$build/ostrid" daemon stop >/dev/null
wait "$other_pid" || true

# 2. An orderly stop with `ostrid daemon stop`, the trace log on.
OSTRID_DEVICE="$work/stopped" "$build/ostrid" reg add 'HKCU\Software\Ostrid' /v TraceLog /t REG_DWORD /d 1 /f \
  >/dev/null
start_run stopped
if wait_for_line stopped "listening on 127.0.0.1:27021, device $work/stopped"; then
  OSTRID_DEVICE="$work/stopped" "$build/ostrid" daemon stop >/dev/null
fi
finish_run stopped 0
expect_line stopped 'trace log: on, \Ostrid\OstridDaemon.log.txt (ostrid log shows it)'
[ -f "$work/stopped/fs/Ostrid/OstridDaemon.log.txt" ] || fail "stopped: the daemon wrote no trace log"

# 3. SIGTERM to the script alone: it passes the stop on to the daemon.
start_run terminated
if wait_for_line terminated "listening on "; then kill -TERM "$run_pid"; fi
finish_run terminated 0

exit "$failed"
