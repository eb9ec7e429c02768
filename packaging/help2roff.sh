#!/bin/sh
# Makes a man page from a program's own --help text, so that the page says
# what the program says:
#
#   help2roff.sh PROGRAM NAME SECTION VERSION SUMMARY [--commands] > PAGE
#
# The page has NAME (NAME \- SUMMARY), DESCRIPTION (PROGRAM --help, verbatim),
# with --commands a subsection per command that `PROGRAM --help` lists under
# "commands:" (`PROGRAM COMMAND --help`, verbatim), then the environment and
# files that every program of the device shares, and SEE ALSO. Fails when a
# help text cannot be had.
set -eu
program="$1" name="$2" section="$3" version="$4" summary="$5"
with_commands="${6:-}"

# Help text as roff no-fill lines: backslashes and minus signs escaped, and a
# line that would begin with a control character made plain.
verbatim() {
  echo ".nf"
  sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
  echo ".fi"
}

top_help="$("$program" --help)"
upper="$(echo "$name" | tr '[:lower:]' '[:upper:]')"
echo ".TH $upper $section \"\" \"OstridDaemon $version\" \"OstridDaemon\""
echo ".SH NAME"
echo "$name \\- $summary"
echo ".SH DESCRIPTION"
printf '%s\n' "$top_help" | verbatim
if [ "$with_commands" = "--commands" ]; then
  echo ".SH COMMANDS"
  for command in $(printf '%s\n' "$top_help" | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'); do
    echo ".SS $name $command"
    "$program" "$command" --help | verbatim
  done
fi
cat <<'ROFF'
.SH ENVIRONMENT
.TP
.B OSTRID_DEVICE
The device root: the directory that holds all state of one emulated device
(its registry, file system, endpoints and the simulated network's records).
Default:
.IR $XDG_STATE_HOME/ostrid/device ,
or
.I ~/.local/state/ostrid/device
when XDG_STATE_HOME is unset.
.TP
.B OSTRID_RADIO
The radio backend;
.BR sim ,
the default, is the simulated network
.RB ( "ostrid radio serve" ).
.SH FILES
.TP
.I registry.db
The device registry, in the device root; the settings are under
HKCU\eSoftware\eOstrid.
.TP
.I lib/systemd/user/ostrid-daemon.service
The systemd user unit of the daemon, beside
.I ostrid-radio.service
for the simulated network, under the installation prefix;
.B systemctl --user edit ostrid-daemon
adds a drop-in, for example to set OSTRID_DEVICE.
ROFF
echo ".SH SEE ALSO"
if [ "$name" = ostrid ]; then echo ".BR ostrid-daemon (8)"; else echo ".BR ostrid (1)"; fi
