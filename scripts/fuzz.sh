#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ into build-fuzz/ (clang) and
# runs each for a while on a copy of its seed corpus.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Seconds default to 30; targets to all of them (stdio_tar, properties, ...).
# Inputs the runs discover stay in a temporary directory; the repository's
# corpus is only read. Inputs that crash, leak, time out or run out of memory
# are kept under build-fuzz/artifacts/<target>/ and the script fails.
# One summary line per target: executions and crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
BUILD_DIR=${BUILD_DIR:-build-fuzz}

all_targets=()
for f in tests/fuzz/*.cpp; do all_targets+=("$(basename "$f" .cpp)"); done
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

# Longest input per target: enough to pass the limits each one enforces
# (the 64 KiB header line of stdio-tar, the head limit of HTTP/1.1 as the
# target scales it) without making every input slow.
max_len() {
  case "$1" in
    stdio_tar) echo 70000 ;;
    http1_head) echo 70000 ;;
    *) echo 8192 ;;
  esac
}
dictionary() {
  case "$1" in
    transfer_spec | upload_messages) echo tests/fuzz/json.dict ;;
    *) [ -f "tests/fuzz/$1.dict" ] && echo "tests/fuzz/$1.dict" || true ;;
  esac
}

scripts/install-deps.sh
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DGW_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Fuzz
fi
cmake --build "$BUILD_DIR" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-2}" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d "${TMPDIR:-/tmp}/gw-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
summary=()
for t in "${targets[@]}"; do
  corpus="$work/$t/corpus"
  artifacts="$work/$t/artifacts"
  mkdir -p "$corpus" "$artifacts"
  if [ -d "tests/fuzz/corpus/$t" ]; then cp -r "tests/fuzz/corpus/$t/." "$corpus/"; fi
  args=(-max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=30 -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$artifacts/")
  dict=$(dictionary "$t")
  [ -n "$dict" ] && args+=(-dict="$dict")
  echo "== fuzz_$t for ${seconds}s"
  rc=0
  "$BUILD_DIR/tests/fuzz/fuzz_$t" "${args[@]}" "$corpus" >"$work/$t/log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log" | tail -1)
  # slow-unit-* files only record slow inputs.
  crashes=$(find "$artifacts" -type f ! -name 'slow-unit-*' | wc -l)
  if ((rc != 0 || crashes != 0)); then
    status=1
    ((crashes)) || crashes=1  # the run died without leaving its input
    tail -n 60 "$work/$t/log"
    mkdir -p "$BUILD_DIR/artifacts/$t"
    cp -r "$artifacts/." "$BUILD_DIR/artifacts/$t/" 2>/dev/null || true
    cp "$work/$t/log" "$BUILD_DIR/artifacts/$t/log"
  fi
  summary+=("fuzz_$t: executions ${execs:-0}, crashes $crashes")
done
printf '%s\n' "${summary[@]}"
exit $status
