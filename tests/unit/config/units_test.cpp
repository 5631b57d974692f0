/*
 * Checks the two parsers of configuration values, ParseDuration and ParseByteSize, with a table of
 * accepted texts and a list of refused ones for each. Both throw std::invalid_argument for
 * malformed text and for values their result type cannot hold.
 */
#include "config/units.h"

#include <gtest/gtest.h>

#include <string>

namespace gw::config {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, ReadsNumbersWithUnits) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds value;
  } cases[] = {
      {"0", 0ns},          {"10s", 10s},         {"1m30s", 90s},       {"3m", 180s},
      {"1.5h", 90min},     {"300ms", 300ms},     {"2us", 2us},         {"2\u00b5s", 2us},
      {"7ns", 7ns},        {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"-2s", -2s},        {"+2s", 2s},          {".5s", 500ms},       {"1.s", 1s},
      {"0.000000001s", 1ns}, {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds(INT64_MIN)},
  };
  // The range is not symmetric: 854775808 as the last digits fits only with a minus sign, as
  // INT64_MIN lies one further from zero than INT64_MAX.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDuration(c.text), c.value);
  }
}

TEST(ParseDuration, RejectsMalformedText) {
  // A number needs a unit, 0 excepted, and units are case-sensitive.
  for (std::string bad : {"", "-", "10", "s", "1x", "1 s", "1s ", "1.2.3s", "--1s", "1S",
                          "2562047h47m16.854775808s", "99999999999999999999h"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseDuration(bad), std::invalid_argument);
  }
}

TEST(ParseByteSize, UnitsArePowersOfAThousand) {
  struct Case {
    std::string text;
    uint64_t value;
  } cases[] = {
      {"0", 0},
      {"1024", 1024},
      {"1MiB", 1000000},
      {"1mb", 1000000},
      {"1 M", 1000000},
      {"1.5k", 1500},
      {"1.5 KiB", 1500},
      {"1ki", 1000},
      {"2g", 2000000000},
      {"3T", 3000000000000},
      {"4PB", 4000000000000000},
      {"10B", 10},
      {"0.5", 0},
      {"1.0005k", 1000},
      {"18446744073709551615", UINT64_MAX},
  };
  // Fractions of a byte are cut off: 1.0005k is 1000.5 and gives 1000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseByteSize(c.text), c.value);
  }
}

TEST(ParseByteSize, RejectsMalformedText) {
  // One blank before the unit is accepted, two are not. 20000P is 2 * 10^19, above UINT64_MAX at
  // about 1.8 * 10^19.
  for (std::string bad : {"", "k", "-1", "1 ", "1  k", "1x", "1iB", "1KIB", "1kbb", ".5k", "1e3",
                          "18446744073709551616", "20000P"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseByteSize(bad), std::invalid_argument);
  }
}

}  // namespace
}  // namespace gw::config
