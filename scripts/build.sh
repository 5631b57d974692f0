#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, ccache): everything (the gateway,
# the transfer-client stand-in and the unit tests), or only the targets named
# as arguments, e.g. `scripts/build.sh orvane-httpgateway-server vexa-standin`.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# GW_SANITIZE=address|thread makes an instrumented build (see scripts/test.sh).
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
    ${GW_SANITIZE:+-DGW_SANITIZE=$GW_SANITIZE}
fi
if [ $# -gt 0 ]; then
  cmake --build "$BUILD_DIR" --target "$@"
else
  cmake --build "$BUILD_DIR"
fi
