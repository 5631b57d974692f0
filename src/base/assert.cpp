/*
 * Writes one line to stderr with the place, the message and the condition's text, flushes it and
 * aborts.
 */
#include "base/assert.h"

#include <cstdio>
#include <cstdlib>

namespace gw::base {

void AssertionFailed(const char* condition, const char* message, std::source_location where) {
  std::fprintf(stderr, "%s:%u: %s: invariant broken: %s (%s)\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(), message, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace gw::base
