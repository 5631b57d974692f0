// UTF-8 as every reader of outside text checks it: well-formed sequences
// only (no overlong forms, no surrogates, nothing above U+10FFFF), and the
// lenient decoding that reads any bytes, an ill-formed byte as U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gw::utf8 {

// The replacement character that Decode yields for an ill-formed byte.
inline constexpr char32_t kReplacement = 0xFFFD;

// Length (1 to 4) of the well-formed sequence at `text[i]`, its code point in
// `code`; 0 when the bytes from `i` on are not one (`i` must be below the
// size).
std::size_t SequenceAt(std::string_view text, std::size_t i, char32_t& code);

// The character at `text[i]` and its length, for readers that take any
// bytes: an ill-formed byte reads as kReplacement of length 1.
inline std::size_t Decode(std::string_view text, std::size_t i, char32_t& code) {
  const std::size_t n = SequenceAt(text, i, code);
  if (n != 0) return n;
  code = kReplacement;
  return 1;
}

// Whether `text` is well-formed UTF-8. Runs of ASCII go eight bytes a step.
bool IsValid(std::string_view text);

// The length of the longest prefix of `text` that is well-formed UTF-8 when
// the rest is the start of a character cut short; none when no text that
// starts with `text` can be UTF-8. For text that arrives in pieces.
std::optional<std::size_t> ValidPrefix(std::string_view text);

// Whether `text` holds a byte above 0x7f.
bool HasNonAscii(std::string_view text);

// Appends the encoding of `code` (at most U+10FFFF, not a surrogate).
void Append(std::string& out, char32_t code);

}  // namespace gw::utf8
