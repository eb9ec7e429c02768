#!/usr/bin/env bash
# Formats every C++ source of the tree (*.cpp and *.h, outside .git and build
# folders, a build folder being any folder with a CMakeCache.txt) in place
# with clang-format and the tree's .clang-format. With --check it changes
# nothing, names the files that are not formatted and fails if there are any
# (CI runs it so). CLANG_FORMAT picks the program (default: clang-format);
# the style was set with version 14, and another version may format some
# lines differently.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT="${CLANG_FORMAT:-clang-format}"
case "${1:-}" in
  "") check=0 ;;
  --check) check=1 ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
mapfile -d '' files < <(find . \( -name .git -o -type d -exec test -e '{}/CMakeCache.txt' ';' \) -prune \
  -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if [ "$check" -eq 0 ]; then
  "$CLANG_FORMAT" -i --style=file "${files[@]}"
  exit 0
fi
unformatted=()
for f in "${files[@]}"; do
  "$CLANG_FORMAT" --dry-run -Werror --style=file "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ "${#unformatted[@]}" -gt 0 ]; then
  printf 'not formatted: %s\n' "${unformatted[@]}" >&2
  echo "error: ${#unformatted[@]} of ${#files[@]} files are not formatted; scripts/format.sh formats them" >&2
  exit 1
fi
echo "formatted: all ${#files[@]} files"
