// The entry point's ways of ending the process: each writes its line first,
// then ends with status 1.
#include "app/fatal.h"

#include <gtest/gtest.h>

#include "log/logger.h"

namespace gw::app {
namespace {

TEST(FatalDeathTest, TheLineIsWrittenThenTheProcessExitsWithOne) {
  struct Case {
    const char* name;
    void (*end)();
    const char* line;  // a regular expression over standard error
  } cases[] = {
      {"caught fatal start-up failure",
       [] {
         log::ResetForTesting();
         ExitWith(log::FatalError("cannot go on"));
       },
       "level=fatal msg=\"cannot go on\""},
      {"caught start-up failure at its level",
       [] {
         log::ResetForTesting();
         ExitWith(log::FatalError("warned and stopped", log::Level::Warning));
       },
       "level=warning msg=\"warned and stopped\""},
      {"plain line", [] { PlainFatal("listen tcp: no way"); },
       "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp: no way\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.end(), testing::ExitedWithCode(1), c.line);
  }
}

}  // namespace
}  // namespace gw::app
