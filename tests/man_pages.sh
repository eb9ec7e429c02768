#!/usr/bin/env bash
# The man pages the build makes (packaging/help2roff.sh): each has its FILES
# and EXAMPLES sections; FILES names every file of a device root
# (platform/device_paths.h) and of a network's folder; each example command
# line of the ostrid tool uses only commands, verbs and options the tool
# has; and groff, when installed, formats the page without a warning.
#
#   man_pages.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
tool="$build/ostrid"
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# The text of section NAME of a page, roff escapes of minus and backslash undone.
section() { sed -n "/^\\.SH $2\$/,/^\\.SH /p" "$1" | sed -e 's/\\-/-/g' -e 's/\\e/\\/g'; }

# The names of the files of a device root and of a network's folder.
names="$(sed -n 's/^inline constexpr const char\* k[A-Za-z]* = "\(.*\)";$/\1/p' \
  "$src/platform/device_paths.h" "$src/network/NetworkServer.h")"
for name in registry.db run/radio.sock network.sock members; do
  grep -qxF "$name" <<<"$names" || fail "the file name $name is no longer where this test reads the names"
done

# check_example LINE: an example's `ostrid` commands (each part of a
# pipeline, after any VAR=value) name a command, its verb and its options.
check_example() {
  local part words cmd verb offered word
  while IFS= read -r part; do
    read -ra words <<<"$part"
    while [[ "${words[0]:-}" =~ ^[A-Z_]+= ]]; do words=("${words[@]:1}"); done
    [ "${words[0]:-}" = ostrid ] || continue
    cmd="${words[1]:-}"
    grep -qxF -- "$cmd" <<<"$("$tool" --complete)" || {
      fail "$page: no command '$cmd' in example '$1'"
      continue
    }
    offered="$("$tool" --complete "$cmd")"
    verb=""
    if grep -qv '^-' <<<"$offered"; then
      verb="${words[2]:-}"
      grep -qxF -- "$verb" <<<"$offered" || {
        fail "$page: no verb '$verb' of ostrid $cmd in example '$1'"
        continue
      }
      offered="$("$tool" --complete "$cmd" "$verb")"
    fi
    for word in "${words[@]:2}"; do
      if [[ "$word" == --* || "$word" =~ ^/[a-z]+$ ]]; then
        grep -qxF -- "$word" <<<"$offered" || fail "$page: ostrid $cmd $verb has no option $word (example '$1')"
      fi
    done
  done < <(sed -e 's/ &$//' -e 's/ | /\n/g' <<<"$1")
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for page in "$build/man/ostrid.1.gz" "$build/man/ostrid-daemon.8.gz"; do
  roff="$work/$(basename "$page" .gz)"
  zcat "$page" >"$roff"
  for heading in FILES EXAMPLES; do
    grep -qx "\\.SH $heading" "$roff" || fail "$page: no $heading section"
  done

  # The names FILES sets in italics, each word of .I and .IR lines.
  shown="$(section "$roff" FILES | sed -n 's/^\.IR\{0,1\} //p' | tr -d '",' | tr ' ' '\n')"
  while IFS= read -r name; do
    grep -qxF -e "$name" -e "$name/" -e "run/$name" <<<"$shown" || fail "$page: FILES does not name $name"
  done <<<"$names"

  examples="$(section "$roff" EXAMPLES | sed -n '/^\.nf$/,/^\.fi$/{/^\.[nf][fi]$/!p}')"
  [ -n "$examples" ] || fail "$page: EXAMPLES shows no command line"
  while IFS= read -r line; do check_example "$line"; done <<<"$examples"

  if command -v groff >/dev/null 2>&1; then
    warnings="$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$roff" 2>&1)"
    [ -z "$warnings" ] || fail "$page: groff warns: $warnings"
  fi
done
exit "$failed"
