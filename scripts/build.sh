#!/usr/bin/env bash
# Configures and builds the gateway, the transfer-client stand-in and the
# unit tests into build/ (Ninja, ccache).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# GW_SANITIZE=address|thread makes an instrumented build (see scripts/test.sh).
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
    ${GW_SANITIZE:+-DGW_SANITIZE=$GW_SANITIZE}
fi
cmake --build "$BUILD_DIR"
