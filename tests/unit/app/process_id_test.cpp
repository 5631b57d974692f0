// The process-id file's path and the strict conversion of its content, and
// the plain line logger's prefix.
#include "app/process_id.h"

#include <gtest/gtest.h>

#include <regex>

#include "http/plain_logger.h"

namespace gw::app {
namespace {

TEST(ProcessId, ContentConvertsOnlyWhenItIsExactlyAnInteger) {
  struct Case {
    std::string content;
    std::optional<long long> value;
  };
  const std::vector<Case> cases = {
      {"1234", 1234},   {"+7", 7},       {"-3", -3},         {"0", 0},
      {"1234\n", {}},   {" 1234", {}},   {"", {}},           {"12a", {}},
      {"+", {}},        {"0x10", {}},    {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("content: [" + c.content + "]");
    if (c.value) {
      EXPECT_EQ(ParsePid(c.content), *c.value);
    } else {
      EXPECT_ANY_THROW(ParsePid(c.content));
    }
  }
}

TEST(ProcessId, PathIsNormalisedUnderTheConfigDirectory) {
  EXPECT_EQ(PidFilePath("/opt/gw"), "/opt/gw/config/http-gateway.pid");
  EXPECT_EQ(PidFilePath("/opt//gw/./bin/.."), "/opt/gw/config/http-gateway.pid");
}

TEST(PlainLogger, PrefixIsLocalDateAndTimeWithOneBlank) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(http::PlainLinePrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(http::PlainLinePrefix(1700000000), "2023/11/14 22:13:20 ");
}

}  // namespace
}  // namespace gw::app
