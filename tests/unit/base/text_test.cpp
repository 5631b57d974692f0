#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/trim_space.h"

namespace gw::base {
namespace {

TEST(Text, AsciiLowerFoldsOnlyAsciiLetters) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Content-TYPE", "content-type"},
      {"@AZ[`az{", "@az[`az{"},              // the neighbours of A-Z stay
      {"\xC3\x84\xC3\xA4", "\xC3\x84\xC3\xA4"},  // UTF-8 letters are not folded
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AsciiLower(c.in), c.out);
  }
}

TEST(Text, EqualsIgnoreCaseComparesAsciiFolded) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"Transfer-Encoding", "transfer-encoding", true},
      {"", "", true},
      {"[", "{", false},             // 0x5B and 0x7B differ by the case bit only
      {"@", "`", false},
      {"\xC4", "\xE4", false},       // Latin-1 letters are not folded
      {"chunked", "chunked ", false},
      {"chunk", "chunked", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal);
  }
}

TEST(Text, JoinHostPortBracketsIpv6Literals) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", 8443), "[::1]:8443");
  EXPECT_EQ(JoinHostPort("", 0), ":0");
  EXPECT_EQ(JoinHostPort("localhost", "55001"), "localhost:55001");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "x"), "[fe80::1%eth0]:x");
}

TEST(Text, TrimSpaceRemovesAsciiAndUnicodeSpaces) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {" \t a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xE2\x80\x8Ay\xE2\x80\xA8", "y"},      // hair space, line separator
      {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},      // zero-width space is not white space
      {"\xC2", "\xC2"},                        // a lone lead byte stays
      {"  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.out);
  }
}

}  // namespace
}  // namespace gw::base
