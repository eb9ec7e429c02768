#!/usr/bin/env bash
# Builds the daemon and the ostrid tool, then starts the daemon on the default
# device (or on $OSTRID_DEVICE). Stop it with Ctrl-C or `ostrid daemon stop`.
set -euo pipefail
OSTRID_TOP="$(cd "$(dirname "$0")" && pwd)"
. "$OSTRID_TOP/scripts_common.sh"
ostrid_install_packages
BUILD_DIR="${BUILD_DIR:-$OSTRID_TOP/build}"
ostrid_build "$BUILD_DIR"
echo "Built: $BUILD_DIR/ostrid (the tool)"
echo "Starting the daemon: $BUILD_DIR/ostrid-daemon"
exec "$BUILD_DIR/ostrid-daemon"
