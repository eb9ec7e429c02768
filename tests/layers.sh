#!/bin/sh
# Checks the layering of the tree. Each layer is a folder and a library and
# may use only itself and the layers it builds on:
#   platform/ -> core/ -> utils/ -> daemon/ -> tools/
#   network/ uses platform/ and core/; console/ uses network/ and daemon/
#   (and what they use); tools/ uses every layer.
# tests/ and bench/ may use every layer.
#
#   layers.sh TOP [LAYER=ARCHIVE ...]
#   layers.sh --self-test CXX AR
#
# Always: every quoted include of a layer's file names a header of a layer it
# may use. With archives (the layers' static libraries, after the build):
# every symbol a layer's library needs from outside itself is either defined
# by a library the layer may use or by none of the project's libraries (the
# system's); one that only a layer it may not use defines is an upward
# dependency, even when no include shows it (a function or object declared
# by hand, a type's member used through a copied declaration). Prints each
# offence and exits 1 when there is one.
#
# --self-test builds tiny archives with CXX and AR, a core one that calls a
# function only a daemon one defines and a daemon one that calls core, and
# checks that the upward call is caught and the downward one is not.

# The layers LAYER may use, itself included.
uses() {
  case "$1" in
    platform) echo "platform" ;;
    core) echo "platform core" ;;
    utils) echo "platform core utils" ;;
    network) echo "platform core network" ;;
    daemon) echo "platform core utils daemon" ;;
    console) echo "platform core utils network daemon console" ;;
    tools) echo "platform core utils network daemon console tools" ;;
    tests | bench) echo "platform core utils network daemon console tools tests bench" ;;
    *) echo "" ;;
  esac
}

may_use() {
  for allowed in $(uses "$1"); do
    [ "$allowed" = "$2" ] && return 0
  done
  return 1
}

check_includes() {
  top=$1
  include_status=0
  for layer in platform core utils network daemon console tools; do
    for file in "$top/$layer"/*.cpp "$top/$layer"/*.h; do
      [ -e "$file" ] || continue
      # Every quoted include names "folder/file".
      for target in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
        folder=${target%%/*}
        if [ "$folder" = "$target" ] || ! may_use "$layer" "$folder"; then
          echo "layering: ${file#"$top"/} includes \"$target\" (a $layer file may include only $(uses "$layer"))"
          include_status=1
        fi
      done
    done
  done
  [ "$include_status" -eq 0 ] && echo "layering: every include goes to a layer its file may use"
  return "$include_status"
}

# The external symbols an archive defines (DEFINED) or needs (UNDEFINED), one
# mangled name a line, sorted and unique.
symbols() {
  if [ "$1" = defined ]; then
    nm -P -g --defined-only "$2"
  else
    nm -P -g --undefined-only "$2"
  fi | awk 'NF >= 2 && $1 !~ /:$/ { print $1 }' | sort -u
}

check_symbols() {
  work=$(mktemp -d) || return 1
  trap 'rm -rf "$work"' EXIT
  symbol_status=0
  layers=""
  for pair in "$@"; do
    layer=${pair%%=*}
    archive=${pair#*=}
    if [ -z "$(uses "$layer")" ] || [ ! -f "$archive" ]; then
      echo "layering: no archive for layer $layer at $archive (give LAYER=ARCHIVE of a built library)"
      return 1
    fi
    symbols defined "$archive" >"$work/$layer.def" || return 1
    symbols undefined "$archive" >"$work/$layer.undef" || return 1
    layers="$layers $layer"
  done
  for layer in $layers; do
    # What the layer needs from outside its own library...
    comm -23 "$work/$layer.undef" "$work/$layer.def" >"$work/needs"
    # ...less what a layer it may use defines...
    : >"$work/allowed"
    for other in $layers; do
      may_use "$layer" "$other" && cat "$work/$other.def" >>"$work/allowed"
    done
    sort -u "$work/allowed" -o "$work/allowed"
    comm -23 "$work/needs" "$work/allowed" >"$work/rest"
    # ...must not be defined by a layer it may not use.
    for other in $layers; do
      may_use "$layer" "$other" && continue
      comm -12 "$work/rest" "$work/$other.def" >"$work/upward"
      [ -s "$work/upward" ] || continue
      symbol_status=1
      while read -r symbol; do
        name=$(echo "$symbol" | c++filt 2>/dev/null || echo "$symbol")
        echo "layering: the $layer library uses $name, defined only by the $other library"
      done <"$work/upward"
    done
  done
  [ "$symbol_status" -eq 0 ] && echo "layering: every library uses symbols of layers it may use only"
  return "$symbol_status"
}

self_test() {
  cxx=$1
  ar=$2
  fixture=$(mktemp -d) || return 1
  trap 'rm -rf "$fixture"' EXIT
  # A core library with a function that calls into the daemon through a
  # declaration of its own, no include; the same library without it; a
  # daemon library that calls into core.
  cat >"$fixture/sneaky.cpp" <<'CPP'
namespace daemonside { int HigherOnly(int n); }
int LowerCallsUp(int n) { return daemonside::HigherOnly(n) + 1; }
int LowerOwn(int n) { return n * 2; }
CPP
  cat >"$fixture/clean.cpp" <<'CPP'
int LowerOwn(int n) { return n * 2; }
CPP
  cat >"$fixture/higher.cpp" <<'CPP'
int LowerOwn(int n);
namespace daemonside { int HigherOnly(int n) { return LowerOwn(n) - 1; } }
CPP
  for unit in sneaky clean higher; do
    "$cxx" -c "$fixture/$unit.cpp" -o "$fixture/$unit.o" && "$ar" rc "$fixture/lib$unit.a" "$fixture/$unit.o" || return 1
  done
  expected="layering: the core library uses daemonside::HigherOnly(int), defined only by the daemon library"
  out=$(check_symbols core="$fixture/libsneaky.a" daemon="$fixture/libhigher.a")
  if [ $? -ne 1 ] || [ "$out" != "$expected" ]; then
    echo "layering self-test: the upward call was not caught as it should be:"
    echo "$out"
    return 1
  fi
  if ! out=$(check_symbols core="$fixture/libclean.a" daemon="$fixture/libhigher.a"); then
    echo "layering self-test: a downward call was refused:"
    echo "$out"
    return 1
  fi
  echo "layering self-test: an upward call without an include is caught, a downward one is not"
}

if [ "$1" = --self-test ]; then
  self_test "$2" "$3"
  exit $?
fi
top="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
[ $# -gt 0 ] && shift
result=0
check_includes "$top" || result=1
if [ $# -gt 0 ]; then
  check_symbols "$@" || result=1
fi
exit "$result"
