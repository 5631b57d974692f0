// Checks of the gateway's own invariants. A broken invariant is a bug in
// the gateway, never a consequence of input: it ends the process with a
// message naming the place, in every build type (the checks are cheap and a
// silently corrupted transfer is worse than a stopped daemon).
#pragma once

#include <source_location>

namespace gw::base {

[[noreturn]] void AssertionFailed(const char* condition, const char* message,
                                  std::source_location where = std::source_location::current());

}  // namespace gw::base

#define GW_ASSERT(condition, message) \
  ((condition) ? static_cast<void>(0) : ::gw::base::AssertionFailed(#condition, message))
