#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests
# (CTest) and the end-to-end suite (pytest against the real executable).
#
#   scripts/test.sh [--sanitize=address|thread] [pytest arguments...]
#
# --sanitize=address builds into build-asan/ with AddressSanitizer and
# UndefinedBehaviorSanitizer, --sanitize=thread into build-tsan/ with
# ThreadSanitizer, and runs the same suites against that build; any report
# fails the run. The minutes-long ZIP64 unit test (label slow) is left out of
# the sanitizer runs.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
if [[ ${1:-} == --sanitize=* ]]; then
  sanitize=${1#--sanitize=}
  shift
fi

scripts/install-deps.sh

ctest_args=()
run=()
case "$sanitize" in
  "") ;;
  address | thread)
    supp="$PWD/tests/sanitizers"
    if [ "$sanitize" = address ]; then
      export BUILD_DIR=${BUILD_DIR:-build-asan}
      export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:exitcode=1:check_initialization_order=1:strict_init_order=1"
      export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
      export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=1:suppressions=$supp/ubsan.supp"
    else
      export BUILD_DIR=${BUILD_DIR:-build-tsan}
      export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"
    fi
    export GW_SANITIZE=$sanitize
    ctest_args+=(-LE slow)
    ;;
  *)
    echo "unknown sanitizer '$sanitize' (address or thread)" >&2
    exit 2
    ;;
esac

scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}

if [ "$sanitize" = thread ]; then
  # ThreadSanitizer maps its shadow memory at fixed addresses; with a large
  # mmap randomisation some kernels put libraries there and it stops with
  # "unexpected memory mapping". Address randomisation is then switched off
  # for the run (the setting is inherited by every process it starts).
  if ! "$BUILD_DIR/vexa-standin" --help >/dev/null 2>"$BUILD_DIR/tsan-probe.txt" &&
      grep -q "FATAL: ThreadSanitizer" "$BUILD_DIR/tsan-probe.txt"; then
    echo "ThreadSanitizer needs address randomisation off here: running under setarch -R"
    run=(setarch "$(uname -m)" -R)
  fi
fi

status=0
"${run[@]}" ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 "${ctest_args[@]}" || status=1
if [ -d tests/e2e ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then
  GW_BUILD_DIR="$PWD/$BUILD_DIR" "${run[@]}" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e "$@" || status=1
fi
exit $status
