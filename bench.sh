#!/usr/bin/env bash
# Builds a Release tree and runs every benchmark: the Google Benchmark
# programs (bench/*_bench.cpp), then the end-to-end load program
# (bench/daemon_load.cpp) in a private network namespace, since the daemon's
# IPC port is fixed, and the network program (bench/network_load.cpp) the
# same way. Arguments go to the load program (for example --quick,
# --rounds 5, --no-trace-log; see `daemon_load --help`). BUILD_DIR chooses the
# build folder (default: build-release); BENCH_MICRO=0 skips the Google
# Benchmark programs. Results are also written as JSON to
# $BUILD_DIR/bench-results/.
set -euo pipefail
OSTRID_TOP="$(cd "$(dirname "$0")" && pwd)"
. "$OSTRID_TOP/scripts_common.sh"
ostrid_install_packages
BUILD_DIR="${BUILD_DIR:-$OSTRID_TOP/build-release}"
ostrid_build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release
results="$BUILD_DIR/bench-results"
mkdir -p "$results"
echo "Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "${BENCH_MICRO:-1}" != "0" ]; then
  found=0
  for program in "$BUILD_DIR"/*_bench; do
    [ -x "$program" ] || continue
    found=1
    name="$(basename "$program")"
    echo "== $name"
    "$program" --benchmark_out="$results/$name.json" --benchmark_out_format=json
  done
  [ "$found" = 1 ] || echo "(no Google Benchmark programs: the library was not found when configuring)"
fi

echo "== daemon_load"
"$OSTRID_TOP/tests/netns.sh" "$BUILD_DIR/daemon_load" --json "$results/daemon_load.json" "$@"
echo "== network_load"
"$OSTRID_TOP/tests/netns.sh" "$BUILD_DIR/network_load" --json "$results/network_load.json"
echo "Results: $results"
