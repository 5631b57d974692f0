/*
 * Feeds literal text to Properties::Parse and checks what comes out at each stage. Raw gives a
 * value after line splitting and unescaping, with its references still in place; Get also
 * substitutes them from other keys or the environment. Cycles and oversized expansions already
 * throw PropertiesError from Parse, before any Get. Some tests set environment variables of the
 * process, so they unset them again at their end. Load is checked last, against real files in a
 * temporary directory.
 */
#include "config/properties.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"

namespace gw::config {
namespace {

// "k<i>=${k<i+1>}\n", one link of a reference chain. Appended piece by piece:
// in a Release build GCC 12 reports a false -Wrestrict on `"k" + std::to_string(i)`.
std::string ChainLink(int i) {
  std::string link = "k";
  link += std::to_string(i);
  link += "=${k";
  link += std::to_string(i + 1);
  link += "}\n";
  return link;
}

TEST(Properties, ReadsTheSyntax) {
  struct Case {
    std::string text;
    std::string key;
    std::string value;
  } cases[] = {
      {"a=b", "a", "b"},
      {"a = b", "a", "b"},
      {"a:b", "a", "b"},
      {"a b", "a", "b"},
      {"a\t=\t b  ", "a", "b  "},
      {"   \f a=b", "a", "b"},
      {"a=b=c", "a", "b=c"},
      {"a", "a", ""},
      {"a=", "a", ""},
      {"# comment\n! comment\n\n  a=1", "a", "1"},
      {"#comment ends with \\\na=1", "a", "1"},
      {"a=1\\\n    2\\\n\t3", "a", "123"},
      {"a=1\\\\", "a", "1\\"},
      {"a=1\\\\\\\n2", "a", "1\\2"},
      {"a=1\\", "a", "1"},
      {"a\\ b=c", "a b", "c"},
      {"a\\=b\\:c=d", "a=b:c", "d"},
      {"a=\\t\\n\\r\\f", "a", "\t\n\r\f"},
      {"a=\\u00e9\\u20AC", "a", "\xc3\xa9\xe2\x82\xac"},
      {"a=\\uD83D\\uDE00", "a", "\xf0\x9f\x98\x80"},
      {"a=\\q\\#\\\\", "a", "q#\\"},
      {"a=\xc3\xa9", "a", "\xc3\xa9"},
      {"a=1\na=2", "a", "2"},
      {"x=1\r\na=2\rb=3", "a", "2"},
      {"a=${x}", "a", "${x}"},
      {"\\u0041=b", "A", "b"},
  };
  // In the row that joins 1 and 2 around a backslash, the parser sees three backslashes before the
  // line end: the first two make one literal backslash, the third continues the line, giving 1\2.
  // With two, as in the row above it, nothing is left to continue the line. A comment line is
  // never continued, so a=1 after the comment ending in a backslash is still read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Properties p = Properties::Parse(c.text);
    EXPECT_EQ(p.Raw(c.key), c.value);
  }
}

TEST(Properties, RejectsBadLinesAndReferences) {
  std::string deep;
  // The bound is inclusive: k0 to k65 make 66 nested references, beyond the 64 that
  // NestsSixtyFourReferencesDeep accepts.
  for (int i = 0; i <= 65; ++i) deep += ChainLink(i);
  // Each key refers twice to the next: 2^40 substitutions, a value of 2^40
  // bytes (or, with an empty last value, 2^40 substitutions of nothing).
  std::string doubling, doubling_empty;
  for (int i = 0; i < 40; ++i) {
    const std::string next = std::to_string(i + 1);
    doubling.append("k").append(std::to_string(i)).append("=${k").append(next);
    doubling.append("}${k").append(next).append("}\n");
  }
  // With an empty last value the result never grows, so a limit on output length alone would not
  // stop this row; the substitutions themselves have to count.
  doubling_empty = doubling + "k40=";
  doubling += "k40=x";
  // No row defines a key of this name, so the cycle runs through the environment alone: a
  // variable's value is searched for references too.
  setenv("GW_TEST_SELF", "${GW_TEST_SELF}", 1);
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a=\\u12G4", "line 1: malformed \\uXXXX escape"},
      {"a=\\u12", "line 1: malformed \\uXXXX escape"},
      {"a=\\uD800x", "line 1: \\uXXXX escape with an unpaired surrogate"},
      {"a=\\uDC00", "line 1: \\uXXXX escape with an unpaired surrogate"},
      {"b=1\na=\xff", "line 2: invalid UTF-8"},
      {"a=\xc0\xaf", "line 1: invalid UTF-8"},
      {"a=${b", "malformed expression"},
      {"a=x\nb=${a", "malformed expression"},
      {"a=${a}", "circular reference"},
      {"a=${b}\nb=${c}\nc=${a}", "circular reference"},
      {"a=${GW_TEST_SELF}", "circular reference"},
      {deep, "expansion too deep"},
      {doubling, "expansion too large"},
      {doubling_empty, "expansion too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Properties::Parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const PropertiesError& e) {
      // Syntax and encoding errors name the line, counted from 1; reference errors name none.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  unsetenv("GW_TEST_SELF");
}

TEST(Properties, NestsSixtyFourReferencesDeep) {
  std::string text;
  for (int i = 0; i < 64; ++i) text += ChainLink(i);
  text += "k64=end";
  EXPECT_EQ(Properties::Parse(text).Get("k0"), "end");
  // The text ends in k64=end without a line end, so the appended reference becomes part of that
  // value, end${k65}, and adds a 65th level.
  EXPECT_THROW(Properties::Parse(text + "${k65}\nk65=x"), PropertiesError);
}

TEST(Properties, SubstitutesKeysThenEnvironmentAndRescans) {
  setenv("GW_TEST_ENV", "from-env", 1);
  setenv("GW_TEST_BOTH", "env-loses", 1);
  unsetenv("GW_TEST_UNSET");
  Properties p = Properties::Parse(
      "path=${base}/x\nbase=${GW_TEST_ENV}\nboth=${GW_TEST_BOTH}\nGW_TEST_BOTH=file-wins\n"
      "unset=<${GW_TEST_UNSET}>\nrescan=$${c}\nc={d}\nd=v\nplain=text\nempty=${}\n");
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {{"path", "from-env/x"}, {"both", "file-wins"}, {"unset", "<>"},
               {"rescan", "v"},        {"plain", "text"},     {"empty", ""}};
  // The rescan row goes in two steps: in $${c} the inner ${c} becomes {d}, which leaves ${d}, and
  // reading that again gives v. An unset variable and the empty name ${} both become nothing
  // rather than an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(p.Get(c.key), c.value);
  }
  EXPECT_EQ(p.Raw("path"), "${base}/x");
  EXPECT_EQ(p.Get("missing"), std::nullopt);
  EXPECT_FALSE(p.Has("missing"));
  unsetenv("GW_TEST_ENV");
  unsetenv("GW_TEST_BOTH");
}

TEST(Properties, LoadReportsUnreadableFiles) {
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "ok.properties", "a=1\n");
  EXPECT_EQ(Properties::Load(dir / "ok.properties").Raw("a"), "1");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir / "missing.properties", "open " + (dir / "missing.properties") + ": No such file or directory"},
      {dir.path().string(), "read " + dir.path().string() + ": Is a directory"},
  };
  // On Linux a directory can be opened for reading and fails only at the first read, so its
  // message starts with "read" where the missing file's starts with "open".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      Properties::Load(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const PropertiesError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace gw::config
