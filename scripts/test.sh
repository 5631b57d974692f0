#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests
# (CTest) and the end-to-end suite (pytest against the real executable).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 || status=1
if [ -d tests/e2e ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then
  GW_BUILD_DIR="$PWD/$BUILD_DIR" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e "$@" || status=1
fi
exit $status
