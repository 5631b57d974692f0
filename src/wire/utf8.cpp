#include "wire/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace gw::utf8 {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The bytes that may follow lead byte `c`, and the range of the first of
// them (narrower after E0, ED, F0 and F4, which would otherwise start
// overlong forms, surrogates or values above U+10FFFF); false when `c`
// cannot lead a sequence of two or more bytes.
bool LeadByte(unsigned char c, std::size_t& follow, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    follow = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    follow = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    follow = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::size_t SequenceAt(std::string_view text, std::size_t i, char32_t& code) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char c = s[i];
  if (c < 0x80) {
    code = c;
    return 1;
  }
  std::size_t follow = 0;
  unsigned char lo = 0;
  unsigned char hi = 0;
  if (!LeadByte(c, follow, lo, hi) || text.size() - i <= follow) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  char32_t value = c & (0x3F >> follow);
  for (std::size_t k = 1; k <= follow; ++k) {
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
    value = (value << 6) | (s[i + k] & 0x3F);
  }
  code = value;
  return follow + 1;
}

bool IsValid(std::string_view text) { return ValidPrefix(text) == text.size(); }

std::optional<std::size_t> ValidPrefix(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t follow = 0;
    unsigned char lo = 0;
    unsigned char hi = 0;
    if (!LeadByte(c, follow, lo, hi)) return std::nullopt;
    // The bytes there are, up to the sequence's end.
    const std::size_t have = std::min(follow, n - i - 1);
    if (have >= 1 && (s[i + 1] < lo || s[i + 1] > hi)) return std::nullopt;
    for (std::size_t j = 2; j <= have; ++j) {
      if (s[i + j] < 0x80 || s[i + j] > 0xBF) return std::nullopt;
    }
    if (have < follow) return i;  // cut short by the end of the text
    i += follow + 1;
  }
  return n;
}

bool HasNonAscii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kHighBits) != 0) return true;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  }
  return false;
}

void Append(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace gw::utf8
