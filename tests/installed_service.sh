#!/usr/bin/env bash
# Checks an installed tree as a user would meet it, without a service
# manager:
#
#   installed_service.sh ROOT
#   installed_service.sh --install BUILD_DIR
#
# ROOT is where an installation with the prefix /usr was put instead of /
# (`dpkg -x` of the package, as CI does); with --install the script first
# installs BUILD_DIR so into a temporary ROOT (`DESTDIR=ROOT cmake --install
# BUILD_DIR --prefix /usr`), as the CTest test install_tree does. It checks that the programs, the systemd user units, the man
# pages (one section per ostrid command) and the bash completion are there,
# then does what `systemctl --user start ostrid-daemon` would: on a fresh
# device root it runs ostrid-radio.service's ExecStart, then
# ostrid-daemon.service's, each with its units' Environment= lines, and the
# daemon unit's ExecStartPost (which returns once the daemon listens), all
# with the unit's /usr paths taken beneath ROOT; then stops the daemon with
# the installed `ostrid daemon stop` and expects its exit status 0. Run it in
# a private network namespace (tests/netns.sh): the daemon takes port 27021.
set -euo pipefail
work="$(mktemp -d)"
if [ "$1" = --install ]; then
  DESTDIR="$work/root" cmake --install "$2" --prefix /usr >/dev/null
  set -- "$work/root"
fi
root="$(cd "$1" && pwd)"
units="$root/usr/lib/systemd/user"
for f in usr/bin/ostrid usr/bin/ostrid-daemon usr/lib/systemd/user/ostrid-daemon.service \
  usr/lib/systemd/user/ostrid-radio.service usr/share/man/man1/ostrid.1.gz usr/share/man/man8/ostrid-daemon.8.gz \
  usr/share/bash-completion/completions/ostrid; do
  [ -f "$root/$f" ] || { echo "missing: $f" >&2; exit 1; }
done
for command in daemon event radio reg vm window; do
  zcat "$root/usr/share/man/man1/ostrid.1.gz" | grep -qx ".SS ostrid $command" ||
    { echo "ostrid(1) has no section for 'ostrid $command'" >&2; exit 1; }
done
grep -qx "\[Install\]" "$units/ostrid-daemon.service" || { echo "ostrid-daemon.service has no [Install]" >&2; exit 1; }

# unit_line UNIT KEY: the value of KEY= in UNIT, with /usr/ taken beneath ROOT.
unit_line() {
  sed -n "s/^$2=//p" "$units/$1" | sed "s|/usr/|$root/usr/|g"
}
# unit_env UNIT: the unit's Environment= assignments, one a line.
unit_env() {
  sed -n 's/^Environment=//p' "$units/$1"
}

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export OSTRID_DEVICE="$work/device"
export PATH="$root/usr/bin:$PATH"

# start UNIT: runs the unit's ExecStart in the background with its Environment.
start() {
  local -a env_lines command
  mapfile -t env_lines < <(unit_env "$1")
  read -ra command <<<"$(unit_line "$1" ExecStart)"
  env "${env_lines[@]}" "${command[@]}" &
  pids+=("$!")
}

start ostrid-radio.service
start ostrid-daemon.service
daemon_pid="${pids[-1]}"
mapfile -t env_lines < <(unit_env ostrid-daemon.service)
read -ra post <<<"$(unit_line ostrid-daemon.service ExecStartPost)"
env "${env_lines[@]}" "${post[@]}"
"$root/usr/bin/ostrid" daemon status
"$root/usr/bin/ostrid" daemon stop
status=0
wait "$daemon_pid" || status=$?
[ "$status" = 0 ] || { echo "the installed daemon ended with status $status" >&2; exit 1; }
echo "the installed daemon started, listened and stopped"
