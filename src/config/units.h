// Parsers for the duration and byte-size values of the command-line options.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace gw::config {

// A sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h), with an optional sign in front: "1m30s",
// "1.5h", "-2s", "300ms". "0" needs no unit. Throws std::invalid_argument
// for anything else and for a value beyond the nanosecond range.
std::chrono::nanoseconds ParseDuration(std::string_view text);

// A decimal number with an optional fraction, an optional blank, an
// optional unit letter k, m, g, t or p in either case, an optional "i"
// (after a unit) and an optional "b" or "B". Every unit is a power of 1000:
// "1MiB" is 1 000 000. A fraction of a byte is dropped. Throws
// std::invalid_argument for anything else and for values beyond 64 bits.
uint64_t ParseByteSize(std::string_view text);

}  // namespace gw::config
