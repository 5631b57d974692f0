// Finding where JSON string text stops meaning itself. A Base64 slice inside
// a JSON message is such text from its opening quote to its closing one; the
// scan that finds the closing quote also proves that nothing before it needs
// unescaping, in one pass over the bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace gw::base {

// The offset of the first byte of `text` that is not plain: a quote, a
// backslash, a control character (below 0x20), DEL or a byte from 0x80 up;
// text.size() when every byte is plain (printable ASCII, which JSON string
// text holds as itself).
std::size_t FirstNonPlain(std::string_view text);

// One implementation of FirstNonPlain. All give the same answer; the wider
// ones look at more bytes per step.
struct PlainScanner {
  const char* name;
  std::size_t (*scan)(std::string_view text);
};
// The implementations this processor can run, the portable one first and
// the one FirstNonPlain uses last.
std::span<const PlainScanner> PlainScanners();

}  // namespace gw::base
