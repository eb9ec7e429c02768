#!/bin/sh
# Checks the layering of the source tree: a file of one layer includes
# headers of its own layer and the layers below it only.
#   platform/ -> core/ -> utils/ -> daemon/ -> tools/
#   platform/ -> core/ -> network/ -> tools/ (utils/ and daemon/ never use network/)
# tests/ and bench/ may include every layer. Prints each offending include
# and exits 1 when there is one.
top="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
rank() {
  case "$1" in
    platform) echo 0 ;; core) echo 1 ;; utils) echo 2 ;; daemon) echo 3 ;; tools) echo 4 ;;
    network) echo 2 ;;
    tests|bench) echo 9 ;; *) echo -1 ;;
  esac
}
status=0
for layer in platform core network utils daemon tools; do
  own=$(rank "$layer")
  for file in "$top/$layer"/*.cpp "$top/$layer"/*.h; do
    [ -e "$file" ] || continue
    # Every quoted include names "folder/file".
    for target in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
      folder=${target%%/*}
      other=$(rank "$folder")
      # network/ and utils/ stand side by side: neither uses the other, and
      # of the layers above them only tools/ uses network/.
      if [ "$folder" = "$target" ] || [ "$other" -lt 0 ] || [ "$other" -gt "$own" ] ||
        { [ "$other" -eq "$own" ] && [ "$folder" != "$layer" ]; } ||
        { [ "$folder" = network ] && [ "$layer" != network ] && [ "$layer" != tools ]; }; then
        echo "layering: ${file#"$top"/} includes \"$target\" (a $layer file may include only its own layer and those below)"
        status=1
      fi
    done
  done
done
[ "$status" -eq 0 ] && echo "layering: every include goes to its own layer or one below"
exit "$status"
