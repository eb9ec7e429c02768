#!/bin/sh
# Makes a man page from a program's own --help text, so that the page says
# what the program says:
#
#   help2roff.sh PROGRAM NAME SECTION VERSION SUMMARY [--commands] > PAGE
#
# The page has NAME (NAME \- SUMMARY), DESCRIPTION (PROGRAM --help, verbatim),
# with --commands a subsection per command that `PROGRAM --help` lists under
# "commands:" (`PROGRAM COMMAND --help`, verbatim), then the environment and
# files that every program of the device shares (the device root's layout),
# EXAMPLES (command lines of the page's program, shown as they are typed),
# and SEE ALSO. Fails when a help text cannot be had.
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

# A paragraph of running text: backslashes and minus signs escaped.
text() {
  echo ".PP"
  sed -e 's/\\/\\e/g' -e 's/-/\\-/g'
}

# example TEXT, then the command lines on standard input: an example of
# EXAMPLES, the text above its indented lines.
example() {
  printf '%s\n' "$1" | text
  echo ".RS 4"
  echo ".sp"
  verbatim
  echo ".RE"
}

top_help="$("$program" --help)"
upper="$(echo "$name" | tr '[:lower:]' '[:upper:]')"
echo ".TH $upper $section \"\" \"OstridDaemon $version\" \"OstridDaemon\""
# File names and options are not hyphenated.
echo ".nh"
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
The device root
.RI ( $OSTRID_DEVICE )
holds:
.TP
.I registry.db
The device registry; the settings are under HKCU\eSoftware\eOstrid
.RB ( "ostrid reg" ,
.BR "ostrid push" ).
.TP
.I store.db
The message store: each message kept for the VM until it is read, and the
parts of a message still waiting for the rest
.RB ( "ostrid daemon messages" ).
.TP
.I fs/
The device's own file system: a device path such as \eOstrid\ex.txt is
.IR fs/Ostrid/x.txt .
The folder of the setting Ostrid_Dir holds the VM stand-in Ostrid_VM.exe
.RB ( "ostrid vm install" )
and the trace log OstridDaemon.log.txt
.RB ( "ostrid log" ).
.TP
.I run/
What lives only while programs run:
.TP
.I run/radio.sock
The radio's socket, which the simulated network serves and the daemon
connects to; its lock
.I run/radio.sock.lock
keeps a second network out.
.TP
.I run/radio.log
The simulated network's output while ./run.sh runs it
.RB ( "ostrid log \-\-radio" ).
.TP
.I run/daemon-status
The daemon's status snapshot
.RB ( "ostrid daemon status" ).
.TP
.I run/test-kit-wait
The test kit's armed wait
.RB ( "ostrid vm wait" ).
.TP
.IR run/windows/ ", " run/windows.lock ", " run/classes/ ", " run/window-messages
The windows, their classes and the message table
.RB ( "ostrid window" ).
.TP
.I run/events/
The named events
.RB ( "ostrid event" ).
.TP
.I radio/
The simulated network's records:
.TP
.I radio/outbox.jsonl
The SMS-SUBMITs the device sent, one JSON object a line
.RB ( "ostrid radio sent" ).
.TP
.I radio/number
The device's number on a network of several devices
.RB ( "ostrid network join" ).
.TP
.I radio/address
The device's loopback address on that network, such as 127.0.0.2; absent,
the device is alone and uses 127.0.0.1.
.PP
A network of several devices
.RB ( "ostrid network serve \-\-dir" " NETDIR;"
default
.IR $XDG_STATE_HOME/ostrid/network )
keeps in NETDIR:
.TP
.I network.sock
The control socket, where devices join and leave, faults are set, the
gateway registers and SMS from outside arrive; its lock
.IR network.sock.lock .
.TP
.I members
The members, one a line: number, address and device root.
.PP
Under the installation prefix:
.TP
.I lib/systemd/user/ostrid-daemon.service
The systemd user unit of the daemon, beside
.I ostrid-radio.service
for the simulated network;
.B systemctl \-\-user edit ostrid-daemon
adds a drop-in, for example to set OSTRID_DEVICE.
ROFF
echo ".SH EXAMPLES"
if [ "$name" = ostrid ]; then
  example "Start a device of its own: its simulated network, then its daemon." <<'SH'
export OSTRID_DEVICE="$HOME/phones/a"
ostrid radio serve &
ostrid-daemon &
ostrid daemon wait-started --timeout 30
SH
  example "Listen on port 5000 as the VM does, and deliver a message to it from the network." <<'SH'
ostrid vm listen 5000 --count 1 --ready-file ready &
ostrid radio deliver --from +4471234567 --port 5000 --text Hi
SH
  example "Send from the test kit: wait for a message on port 6000, send one to the device's own number, see what the network took." <<'SH'
ostrid reg add 'HKCU\Software\Ostrid' /v RunWmaTck /t REG_DWORD /d 1 /f
ostrid vm wait sms://:6000 --ready-file ready &
ostrid vm send sms://+15555550100:6000 --text Hi
ostrid radio sent
SH
  example "Let a message for port 5000 start the VM stand-in." <<'SH'
ostrid vm install
ostrid push add 5000 --filter '+44*' --suite Suite --vendor Vendor --class MyClass
ostrid push list
ostrid push remove 5000
SH
  example "Turn the trace log on, show the settings, keep them in a file." <<'SH'
ostrid reg add 'HKCU\Software\Ostrid' /v TraceLog /t REG_DWORD /d 1 /f
ostrid reg query 'HKCU\Software\Ostrid' /s
ostrid reg export 'HKCU\Software\Ostrid' settings.reg
SH
  example "Two devices on one network: device a sends to device b once both daemons have registered with the network (2 s after their start)." <<'SH'
export NETDIR="$HOME/phones/net"
ostrid network serve --dir "$NETDIR" &
OSTRID_DEVICE="$HOME/phones/a" ostrid network join --dir "$NETDIR"
OSTRID_DEVICE="$HOME/phones/b" ostrid network join --dir "$NETDIR"
OSTRID_DEVICE="$HOME/phones/a" ostrid-daemon &
OSTRID_DEVICE="$HOME/phones/b" ostrid-daemon &
OSTRID_DEVICE="$HOME/phones/b" ostrid vm listen 5000 --count 1 &
OSTRID_DEVICE="$HOME/phones/a" ostrid vm send sms://+15555550102:5000 --text Hi
SH
  example "See what runs and what the store holds, follow the log, stop the daemon." <<'SH'
ostrid daemon status
ostrid daemon messages --json
ostrid log --level info --follow
ostrid daemon stop
SH
else
  example "Run the daemon of a device in the foreground, and stop it from another shell." <<'SH'
export OSTRID_DEVICE="$HOME/phones/a"
ostrid radio serve &
ostrid-daemon
ostrid daemon stop
SH
  example "Let it write its trace log, then follow the log with error numbers named." <<'SH'
ostrid reg add 'HKCU\Software\Ostrid' /v TraceLog /t REG_DWORD /d 1 /f
ostrid reg add 'HKCU\Software\Ostrid' /v Ostrid_Dir /d '\Ostrid' /f
mkdir -p "$OSTRID_DEVICE/fs/Ostrid"
ostrid-daemon &
ostrid log --follow
SH
  example "Run it as a service of the user, with its simulated network, and read its standard error with error numbers named." <<'SH'
systemctl --user start ostrid-radio ostrid-daemon
ostrid daemon status
journalctl --user -u ostrid-daemon | ostrid log --annotate
SH
fi
echo ".SH SEE ALSO"
if [ "$name" = ostrid ]; then echo ".BR ostrid-daemon (8)"; else echo ".BR ostrid (1)"; fi
