#include "wire/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw::utf8 {
namespace {

std::string Repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

// Whole text is UTF-8 when its longest valid prefix is all of it; a prefix
// stops before a character cut short, and there is none when the text can
// no longer become UTF-8. Text beyond eight bytes takes the word-wide path.
TEST(Utf8, WellFormedTextAndPrefixesCutShort) {
  constexpr auto kNever = std::nullopt;
  struct Case {
    std::string text;
    bool valid;
    std::optional<std::size_t> prefix;
  };
  const std::vector<Case> cases = {
      {"", true, 0},
      {"abc", true, 3},
      {Repeat("plain ascii ", 40), true, 40},
      {"\xc2\x80\xdf\xbf", true, 4},
      {"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf", true, 12},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true, 8},
      {Repeat("abcdefg", 21) + "\xe2\x82\xac", true, 24},
      {"\x80", false, kNever},
      {"\xc1\xbf", false, kNever},
      {"\xe0\x9f\xbf", false, kNever},
      {"\xed\xa0\x80", false, kNever},
      {"\xf0\x8f\xbf\xbf", false, kNever},
      {"\xf4\x90\x80\x80", false, kNever},
      {"\xf5\x80\x80\x80", false, kNever},
      {"\xff", false, kNever},
      {"\xc3", false, 0},
      {"\xe2\x82", false, 0},
      {"ab\xe2\x82", false, 2},
      {"ab\xe2", false, 2},
      {"\xf0\x90\x80", false, 0},
      {Repeat("abcdefgh", 32) + "\xc3", false, 32},
      {"ab\xed\xa0", false, kNever},
      {"ab\xf4\x90", false, kNever},
      {"ab\xe2\x28", false, kNever},
      {Repeat("abcdefgh", 16) + "\xe2\x28\xa1", false, kNever},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValid(c.text), c.valid);
    EXPECT_EQ(ValidPrefix(c.text), c.prefix);
    // Non-ASCII is found wherever it sits, also past the word-wide steps.
    EXPECT_EQ(HasNonAscii(c.text), std::any_of(c.text.begin(), c.text.end(), [](char b) {
                return static_cast<unsigned char>(b) >= 0x80;
              }));
  }
}

// The strict reading gives the code point and length of well-formed
// sequences only; the lenient one reads every other byte as one U+FFFD, so
// that a reader of any bytes moves on by one and never skips a valid
// character behind an ill-formed lead byte.
TEST(Utf8, StrictAndLenientDecoding) {
  struct Case {
    std::string text;
    std::size_t strict;  // SequenceAt(text, 0), 0: ill-formed
    char32_t code;       // Decode(text, 0)
  };
  const std::vector<Case> cases = {
      {"A", 1, U'A'},
      {"\xc2\xa0", 2, 0xA0},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xc0\xa0", 0, kReplacement},          // overlong blank
      {"\xe0\x80\xa0", 0, kReplacement},      // overlong blank
      {"\xed\xa0\x80", 0, kReplacement},      // surrogate
      {"\xf4\x90\x80\x80", 0, kReplacement},  // above U+10FFFF
      {"\xe2\x80", 0, kReplacement},          // cut short
      {"\xe2\x41\x41", 0, kReplacement},      // lead byte without its continuation
      {"\x80", 0, kReplacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char32_t code = 0;
    EXPECT_EQ(SequenceAt(c.text, 0, code), c.strict);
    if (c.strict != 0) {
      EXPECT_EQ(uint32_t{code}, uint32_t{c.code});
    }
    EXPECT_EQ(Decode(c.text, 0, code), c.strict != 0 ? c.strict : 1);
    EXPECT_EQ(uint32_t{code}, uint32_t{c.code});
  }
  char32_t code = 0;
  EXPECT_EQ(Decode("\xe2\x41", 1, code), 1u);
  EXPECT_EQ(uint32_t{code}, uint32_t{U'A'});
}

// Every code point encodes to the sequence that decodes back to it.
TEST(Utf8, AppendRoundTripsEveryScalarValue) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string text;
    Append(text, cp);
    char32_t back = 0;
    ASSERT_EQ(SequenceAt(text, 0, back), text.size()) << std::hex << uint32_t{cp};
    ASSERT_EQ(uint32_t{back}, uint32_t{cp});
    ASSERT_EQ(text.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
  }
}

}  // namespace
}  // namespace gw::utf8
