/*
 * Checks the JSON layer by comparing exact output text: the append functions for strings and
 * numbers, parsing followed by rewriting, and the streaming Writer. Most tests walk a table, tag
 * each row with SCOPED_TRACE and build the output in a fresh string, since the append functions
 * add to what is already there. Parsed values come out compact with sorted keys unless an in-order
 * function is used, while the Writer keeps the order of its calls. Failures are expected as
 * JsonError.
 */
#include "transfer/json.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

namespace gw::json {
namespace {

TEST(JsonString, EscapesLikeTheGatewayOutput) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Invalid UTF-8: a stray continuation byte, a truncated sequence, an
      // overlong form and an encoded surrogate.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonNumber, ShortestTextThatReadsBack) {
  struct Case {
    double in;
    std::string out;
  };
  // Plain digits are expected from 0.000001 up to 1e20, and an exponent without zero padding
  // outside that range, as in 1e-7 and 1e+21. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so the literal itself already rounds to ...992.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    AppendDouble(out, c.in);
    EXPECT_EQ(out, c.out);
    // Zero and negative zero compare equal as doubles, so the sign of -0 is checked by the text
    // comparison above, not by this one.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.in);
  }
  // JSON has no notation for infinities or NaN, so these must throw instead of producing text that
  // no parser would accept.
  for (double bad : {std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    std::string out;
    EXPECT_THROW(AppendDouble(out, bad), JsonError);
  }
}

TEST(JsonWrite, GenericValuesAreCompactWithSortedKeys) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Keys sort by their UTF-8 bytes at every depth: "C" comes before "a", and é, which starts with
  // 0xc3, comes after "z". The two 64-bit extremes must keep all their digits, which a detour
  // through double would lose.
  const Case cases[] = {
      {R"( { "b" : 1 , "a" : [ true , null , "x" ] , "C" : {} } )",
       R"({"C":{},"a":[true,null,"x"],"b":1})"},
      {R"({"z":{"y":1,"x":{"w":2,"v":3}},"a":0})", R"({"a":0,"z":{"x":{"v":3,"w":2},"y":1}})"},
      {R"([{"b":1,"a":2}])", R"([{"a":2,"b":1}])"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.0", "1"},
      {"1E2", "100"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"-0e5", "-0"},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
      {R"({"\u00e9":1,"e":2,"z":3})", "{\"e\":2,\"z\":3,\"\xc3\xa9\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Write(Parse(c.in)), c.out);
  }
}

TEST(JsonWrite, InOrderAtKeepsOnlyThatValuesOrder) {
  auto value = Parse(R"({"b":{"z":1,"keep":{"y":1,"x":{"q":1,"p":2}},"a":2},"a":{"d":1,"c":2}})");
  std::string out;
  // The path leads to b.keep, and that whole subtree keeps its order, including q before p inside
  // x. Everything around it, b's own members included, is still sorted.
  AppendValueInOrderAt(out, value, {"b", "keep"});
  EXPECT_EQ(out, R"({"a":{"c":2,"d":1},"b":{"a":2,"keep":{"y":1,"x":{"q":1,"p":2}},"z":1}})");
  out.clear();
  AppendValueInOrder(out, value);
  EXPECT_EQ(out, R"({"b":{"z":1,"keep":{"y":1,"x":{"q":1,"p":2}},"a":2},"a":{"d":1,"c":2}})");
}

TEST(JsonParse, NumbersReadExactly) {
  // Long mantissas, extreme exponents and integers past 64 bits: each reads
  // as the nearest double and writes back as text that reads the same again.
  for (const char* text : {"184467440737095516162", "3e-024", "1e308", "1.7976931348623157e308",
                           "2.2250738585072011e-308", "4.9406564584124654e-324", "7.038531e-26",
                           "0.30000000000000004", "123456789012345678901234567890.123456789",
                           "9007199254740993.0", "2.47032822920623272e-324", "8.41e21",
                           "0.1000000000000000055511151231257827021181583404541015625"}) {
    SCOPED_TRACE(text);
    // as_double requires the value to be held as a double, so 184467440737095516162, which is too
    // large for 64 bits, must not end up as an integer.
    const double value = Parse(text).as_double();
    EXPECT_EQ(value, std::strtod(text, nullptr));
    // The rewritten text may parse as an integer: 9007199254740993.0 is written as
    // 9007199254740992. Hence to_number, which converts, where as_double would refuse.
    EXPECT_EQ(Parse(Write(Parse(text))).to_number<double>(), value);
  }
}

TEST(JsonParse, RejectsMalformedDocuments) {
  // The last entry holds the byte ff inside a string. Parsing rejects invalid UTF-8, whereas
  // AppendString replaces it.
  for (const char* bad : {"", "   ", "{", R"({"a":1} x)", R"({"a":})", "[1,]", "nul",
                          "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Parse(bad), JsonError);
  }
  // Deep nesting is read (up to a limit that keeps the writers' recursion
  // bounded) and written back unchanged.
  std::string deep = std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(Write(Parse(deep)), deep);
  std::string too_deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(Parse(too_deep), JsonError);
}

TEST(JsonWriter, RecordsKeepMemberOrderAndPlaceCommas) {
  Writer w;
  // Keys stay in call order, z before a, but a parsed value passed to Value is written with its
  // keys sorted, and Raw inserts its text as it stands. The empty object inside the list checks
  // that closing a container leaves the comma state of the outer one right.
  w.BeginObject()
      .Key("z").String("a<b")
      .Key("a").Int(-3)
      .Key("list").BeginArray().Uint(1).Bool(false).Null().BeginObject().EndObject().EndArray()
      .Key("obj").BeginObject().Key("k").Double(0.5).EndObject()
      .Key("generic").Value(Parse(R"({"b":1,"a":2})"))
      .Key("raw").Raw(R"({"pre":1})")
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"z":"a\u003cb","a":-3,"list":[1,false,null,{}],"obj":{"k":0.5},)"
            R"("generic":{"a":2,"b":1},"raw":{"pre":1}})");
  Writer empty;
  empty.BeginArray().EndArray();
  EXPECT_EQ(empty.Take(), "[]");
}

}  // namespace
}  // namespace gw::json
