#!/usr/bin/env bash
# Checks the bash completion of ostrid (packaging/ostrid.bash-completion)
# against the built tool: each case is a command line being typed and a word
# that completion must offer for its last word, or with "!" before the word,
# one it must not offer.
#
#   bash_completion.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
. "$1/packaging/ostrid.bash-completion"
export PATH="$2:$PATH"
failed=0
# line typed (the last word is being completed; a trailing space starts a new
# one) | a word offered
while IFS='|' read -r typed expected; do
  read -ra COMP_WORDS <<<"$typed"
  [[ "$typed" == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _ostrid
  if [[ "$expected" == !* ]]; then
    if printf '%s\n' "${COMPREPLY[@]}" | grep -qxF -- "${expected#!}"; then
      echo "'$typed': offered '${expected#!}', which belongs to another verb" >&2
      failed=1
    fi
  elif ! printf '%s\n' "${COMPREPLY[@]}" | grep -qxF -- "$expected"; then
    echo "'$typed': offered '${COMPREPLY[*]}', not '$expected'" >&2
    failed=1
  fi
done <<'CASES'
ostrid da|daemon
ostrid |window
ostrid daemon w|wait-started
ostrid reg |import
ostrid radio f|fault
ostrid radio deliver --f|--from
ostrid vm listen 5000 --j|--json
ostrid reg add KEY /v|/ve
ostrid reg add KEY /v|/v
ostrid radio deliver --|--pdu
ostrid radio deliver --|!--number
ostrid radio deliver --|!--json
ostrid radio serve --|--no-loopback
ostrid radio serve --|!--from
ostrid daemon stop --|--timeout
ostrid daemon stop --|!--json
ostrid event state X --|!--timeout
ostrid reg delete KEY /|/va
ostrid reg add KEY /|!/va
ostrid log --|--follow
ostrid window post --|--class
ostrid vm listen 5000 --timeout |!--json
ostrid --|--version
CASES
exit "$failed"
