// Shared pieces of the fuzz targets: a check that stops the run with its
// reason (libFuzzer then keeps the input as a crash), and the cutting of an
// input into pieces of varying size, as pipes and sockets deliver it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "log/logger.h"

namespace gw::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::gw::fuzz::Fail(#cond, __FILE__, __LINE__))

// Entries are formatted (that code runs too) but written nowhere: the
// targets log at every failure they provoke.
inline void QuietLog() { log::SetOutput([](std::string_view) {}); }

// Piece sizes from a seed: mostly small pieces, now and then a large one,
// the same sequence for the same seed so that a crash reproduces.
class Pieces {
 public:
  explicit Pieces(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  std::size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return (state_ & 7) == 0 ? 1 + (state_ >> 8) % 4096 : 1 + (state_ >> 8) % 16;
  }

 private:
  uint32_t state_;
};

}  // namespace gw::fuzz
