# The libFuzzer build's compile options, set by CMakeLists.txt before the
# project's libraries are defined, so that the libraries the targets link
# are built with them: coverage instrumentation, AddressSanitizer and
# UndefinedBehaviorSanitizer. The targets themselves: tests/fuzz/CMakeLists.txt.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "GW_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
endif()

# -fno-sanitize=function: clang 14 emits its function-type prologue for the
# split parts of coroutines too and then fails with "Cannot represent a
# difference across sections"; the check is of no use for this code anyway.
set(gw_fuzz_sanitizers
    -fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
# scripts/fuzz.sh configures the build type "Fuzz", which has no flags of its
# own: -O1 and line tables are what libFuzzer runs and sanitizer reports need,
# and they compile much faster than -O2 -g.
add_compile_options(-O1 -gline-tables-only ${gw_fuzz_sanitizers} -fsanitize=fuzzer-no-link
                    -include ${CMAKE_CURRENT_LIST_DIR}/source_location_compat.h)
