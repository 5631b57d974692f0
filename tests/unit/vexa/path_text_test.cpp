/*
 * Checks the path text helpers on tables of inputs; they work on the text alone and look at no
 * file system.
 */
#include "vexa/path_text.h"

#include <gtest/gtest.h>

namespace gw::vexa {
namespace {

TEST(PathText, JoinCleansLexically) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  } cases[] = {
      {"", "", ""},
      {"/data/", "a/../b", "/data/b"},
      {"", "x//y/./z/", "x/y/z"},
      {"/", "../../etc/passwd", "/etc/passwd"},
      {"a", "../../b", "../b"},
      {"../..", "c", "../../c"},
      {"/data", "", "/data"},
      {"", "/", "/"},
      {".", ".", "."},
      {"a/b", "..", "a"},
      {"a", "..", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    // ".." cannot climb above "/", so "/" and "../../etc/passwd" give "/etc/passwd"; a relative
    // result keeps it, as in "../b".
    EXPECT_EQ(JoinPath(c.a, c.b), c.joined);
  }
}

TEST(PathText, LastElement) {
  struct Case {
    const char* path;
    const char* last;
  } cases[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a/b/", "b"}, {"a/../b", "b"}, {"name", "name"}, {"/x/y//", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(LastElement(c.path), c.last);
  }
}

// A leading dash would read as an option; "./" prevents that and names the same file. Other text
// stays unchanged.
TEST(PathText, SafePositionalPrefixesWhatReadsAsAnOption) {
  EXPECT_EQ(SafePositional("-rf"), "./-rf");
  EXPECT_EQ(SafePositional("--x=y"), "./--x=y");
  EXPECT_EQ(SafePositional("/a/-b"), "/a/-b");
  EXPECT_EQ(SafePositional(""), "");
}

}  // namespace
}  // namespace gw::vexa
