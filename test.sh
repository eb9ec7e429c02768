#!/usr/bin/env bash
# Builds everything and runs the whole test suite. Exit status non-zero on any
# failure. Extra arguments go to cmake (for example -DOSTRID_SANITIZE=address,undefined);
# BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
OSTRID_TOP="$(cd "$(dirname "$0")" && pwd)"
. "$OSTRID_TOP/scripts_common.sh"
ostrid_install_packages
ostrid_install_browser
BUILD_DIR="${BUILD_DIR:-$OSTRID_TOP/build}"
ostrid_build "$BUILD_DIR" "$@"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 600
