#!/usr/bin/env bash
# The README's shell examples are scripts under docs/examples/, so that the
# suite runs what a reader pastes and the README cannot drift from the
# programs.
#
#   readme_examples.sh check SOURCE_DIR
#     Every fenced block of README.md whose info string begins with sh, bash
#     or shell names its script as its second word (```sh docs/examples/X.sh)
#     and holds exactly that script's bytes; every script there (but a
#     story's setup.sh) is shown by one block; README.md has no indented code
#     block. Synopses, output, and commands the suite cannot run inside itself
#     (./run.sh, ./test.sh, cmake, systemctl) go in ```text blocks.
#   readme_examples.sh run SOURCE_DIR BUILD_DIR STORY [TIMES]
#     Runs one story (TIMES times in a row, 1 when not given, each from the
#     start on its own fresh device, stopping at the first failure, which
#     names its run: a race between an example's lines shows this way): docs/examples/STORY.sh alone, or the scripts of the
#     folder docs/examples/STORY/ in name order (setup.sh first), all sourced
#     by one bash with -euo pipefail, as a reader pastes the blocks of a
#     section one after the other into one terminal. The story starts on a
#     fresh device root in a fresh working directory holding `build`, a link
#     to BUILD_DIR, which is also first on PATH. OSTRID_EXAMPLES names
#     docs/examples, so that a setup.sh can source the earlier section's
#     scripts it stands for (what the reader has done before; it is not
#     shown in the README). Whatever the story leaves running is stopped with
#     SIGTERM (its whole process group) once it ends. CMake runs each story
#     as the test example_STORY through tests/netns.sh, as examples start the
#     daemon on port 27021.
#
# To add an example (or fold in a README section written with indented
# blocks): put each block's commands in docs/examples/SECTION/N-what.sh (or
# docs/examples/what.sh when the block stands alone), then write the block in
# README.md as ```sh docs/examples/SECTION/N-what.sh followed by the file's
# lines and ```; `check` shows the difference when they part. A block that
# needs an earlier section's state gets a setup.sh that sources that
# section's scripts. The next build makes a new story the test example_STORY.
set -euo pipefail

check() {
  local src="$1" readme="$1/README.md" examples="$1/docs/examples"
  local tmp
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' RETURN
  local failed=0 n=0 in_block=0 prev_blank=1 block_file="" block_line=0 line info kind name
  : >"$tmp/named"
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    if [ "$in_block" = 1 ]; then
      if [[ "$line" == '```' ]]; then
        in_block=0
        if [ -n "$block_file" ]; then
          if ! cmp -s "$tmp/block" "$src/$block_file"; then
            echo "README.md:$block_line: the block differs from $block_file (README first):" >&2
            diff "$tmp/block" "$src/$block_file" >&2 || true
            failed=1
          fi
        fi
      elif [ -n "$block_file" ]; then
        printf '%s\n' "$line" >>"$tmp/block"
      fi
      continue
    fi
    if [[ "$line" == '```'* ]]; then
      in_block=1
      block_line=$n
      block_file=""
      info="${line#\`\`\`}"
      read -r kind name _ <<<"$info" || true
      case "$kind" in
        sh | bash | shell | console)
          if [[ "$name" != docs/examples/*.sh ]] || [ ! -f "$src/$name" ]; then
            echo "README.md:$n: a shell block names its script: \`\`\`sh docs/examples/NAME.sh (not '$info')" >&2
            failed=1
          else
            block_file="$name"
            echo "$name" >>"$tmp/named"
            : >"$tmp/block"
          fi
          ;;
      esac
      continue
    fi
    if [ "$prev_blank" = 1 ] && [[ "$line" == "    "* || "$line" == $'\t'* ]]; then
      echo "README.md:$n: an indented code block; make it a fenced block (\`\`\`sh docs/examples/NAME.sh or \`\`\`text)" >&2
      failed=1
    fi
    if [ -z "$line" ]; then prev_blank=1; else prev_blank=0; fi
  done <"$readme"
  if [ "$in_block" = 1 ]; then
    echo "README.md:$block_line: the block is not closed" >&2
    failed=1
  fi
  local script
  while IFS= read -r script; do
    script="docs/examples/${script#"$examples"/}"
    [ "$(basename "$script")" = setup.sh ] && continue
    local shown
    shown="$(grep -cxF "$script" "$tmp/named" || true)"
    if [ "$shown" != 1 ]; then
      echo "$script: shown by $shown blocks of README.md, not one" >&2
      failed=1
    fi
  done < <(find "$examples" -name '*.sh' | sort)
  return "$failed"
}

run() {
  local src="$1" build="$2" story="$3" times="${4:-1}"
  if ! [[ "$times" =~ ^[1-9][0-9]*$ ]]; then
    echo "TIMES is a whole number from 1, not '$times'" >&2
    return 2
  fi
  local round
  for ((round = 1; round <= times; round++)); do
    [ "$times" = 1 ] || echo "=== run $round of $times"
    if ! run_once "$src" "$build" "$story"; then
      [ "$times" = 1 ] || echo "example $story failed in run $round of $times" >&2
      return 1
    fi
  done
}

run_once() {
  local src="$1" build="$2" story="$3"
  local examples="$src/docs/examples" scripts=()
  if [ -d "$examples/$story" ]; then
    [ -f "$examples/$story/setup.sh" ] && scripts+=("$examples/$story/setup.sh")
    local f
    for f in "$examples/$story"/*.sh; do
      [ "$(basename "$f")" = setup.sh ] || scripts+=("$f")
    done
  else
    scripts+=("$examples/$story.sh")
  fi
  local work
  work="$(mktemp -d)"
  ln -s "$build" "$work/build"
  local status=0
  # setsid: the story's shell leads a process group of its own, which holds
  # everything it starts in the background.
  (cd "$work" && TMPDIR="$work" OSTRID_DEVICE="$work/device" OSTRID_EXAMPLES="$examples" PATH="$build:$PATH" \
    setsid bash -c 'echo "$$" >"$TMPDIR/story.pid"; set -euo pipefail
      for script; do echo "=== $script"; . "$script"; done' story "${scripts[@]}") || status=$?
  local group
  group="$(cat "$work/story.pid")"
  kill -TERM -- "-$group" 2>/dev/null || true
  # Wait for the group to end (the daemon ends its sockets and log first).
  while kill -0 -- "-$group" 2>/dev/null; do sleep 0.1; done
  rm -rf "$work"
  [ "$status" = 0 ] || echo "example $story failed with status $status" >&2
  return "$status"
}

case "${1:-}" in
  check) check "$2" ;;
  run) run "$2" "$3" "$4" "${5:-1}" ;;
  *) echo "usage: $0 check SOURCE_DIR | run SOURCE_DIR BUILD_DIR STORY [TIMES]" >&2; exit 2 ;;
esac
