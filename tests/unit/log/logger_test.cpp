/*
 * Checks how log entries become text and how the logger filters them, passes them to hooks and
 * writes them out. The formatter tests give records one fixed time and compare whole lines; the
 * logger tests install an output function that stores what it gets and search that for the parts
 * that matter. Threshold, output and hooks are process-wide, so ResetForTesting runs before a test
 * installs its output and again before the variables that output refers to die.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace gw::log {
namespace {

// Sets TZ for the scope of a test and restores it afterwards.
class ZoneScope {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // not survive the change. tzset makes the C library take up the new zone.
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2020-04-01T07:30:00Z
const auto kTime = std::chrono::system_clock::from_time_t(1585726200);

// The default for `where` is evaluated at the call, so an entry made without it carries the
// caller's position and not this function's.
EntryRecord MakeEntry(Level level, std::string message, Fields fields, bool caller = false,
                      std::source_location where = std::source_location::current()) {
  return EntryRecord{kTime, level, std::move(message), std::move(fields), where, Formatter{caller}};
}

// Captures the logger's output lines for the scope of a test.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    // The view is copied because it need not outlive the call. The function holds `this`, which is
    // why TearDown resets the logger before the fixture goes.
    SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { ResetForTesting(); }
  std::vector<std::string> lines_;
};

// POSIX zone strings count hours west of Greenwich as positive, the reverse of the offset written:
// "<+02>-2" lies two hours east, so 07:30 becomes 09:30+02:00, and "<-0330>3:30" gives 07:30 -
// 3:30 = 04:00-03:30.
TEST(Rfc3339, WritesTheZoneOffsetOrZ) {
  struct Case {
    const char* zone;
    const char* expected;
  } cases[] = {
      {"UTC0", "2020-04-01T07:30:00Z"},
      {"<+02>-2", "2020-04-01T09:30:00+02:00"},
      {"<-0330>3:30", "2020-04-01T04:00:00-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ZoneScope zone(c.zone);
    EXPECT_EQ(Rfc3339(kTime), c.expected);
  }
}

// One character outside the bare set puts the whole value in quotes. Control characters are
// escaped, while the two bytes of a UTF-8 letter pass unchanged. The NUL case states its length,
// 5, because the literal alone would end after "nul".
TEST(Formatter, QuotesValuesOutsideTheBareCharacterSet) {
  ZoneScope zone("UTC0");
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"", "k="},
      {"azAZ09-./@^_+", "k=azAZ09-./@^_+"},
      {"a b", "k=\"a b\""},
      {"a\"b", "k=\"a\\\"b\""},
      {"a\\b", "k=\"a\\\\b\""},
      {"line\nbreak\ttab", "k=\"line\\nbreak\\ttab\""},
      {std::string("nul\0x", 5), "k=\"nul\\x00x\""},
      {"x=y", "k=\"x=y\""},
      {"a:b", "k=\"a:b\""},
      {"\xc3\xa9", "k=\"\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string line = Formatter{}.Format(MakeEntry(Level::Info, "", {{"k", c.value}}));
    EXPECT_EQ(line, "time=\"2020-04-01T07:30:00Z\" level=info " + c.written);
  }
}

// The fields are given out of order to show the sorting. The second `zeta` replaces the first, and
// a field called `msg` is written as `fields.msg` so that it cannot be taken for the entry's
// message.
TEST(Formatter, OrdersTimeLevelMessageCallerThenSortedFields) {
  ZoneScope zone("UTC0");
  auto where = std::source_location::current();
  std::string line = Formatter{true}.Format(MakeEntry(
      Level::Warning, "Configure Logger",
      {{"zeta", "1"}, {"transferID", ""}, {"alpha", "x y"}, {"zeta", "2"}, {"msg", "clash"}}, true,
      where));
  EXPECT_EQ(line, "time=\"2020-04-01T07:30:00Z\" level=warning msg=\"Configure Logger\" "
                  "func=\"gw::log::{anonymous}::Formatter_OrdersTimeLevelMessageCallerThenSortedFields_"
                  "Test::TestBody\" file=\"tests/unit/log/logger_test.cpp:" +
                      std::to_string(where.line()) +
                      "\" alpha=\"x y\" fields.msg=clash transferID= zeta=2");
}

TEST(Formatter, LeavesOutAnEmptyMessageAndCallerWhenOff) {
  ZoneScope zone("UTC0");
  EXPECT_EQ(Formatter{}.Format(MakeEntry(Level::Error, "", {})),
            "time=\"2020-04-01T07:30:00Z\" level=error");
}

// Some cases defeat a plain search for a space or bracket: the `<` of `operator<` opens no
// template list, and the space in `operator int` ends no return type. A lambda keeps its place in
// the name but loses its parameters.
TEST(FunctionName, KeepsTheQualifiedNameOnly) {
  struct Case {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"void gw::config::configureServer()", "gw::config::configureServer"},
      {"void gw::{anonymous}::anon(int, char)", "gw::{anonymous}::anon"},
      {"gw::A::A()", "gw::A::A"},
      {"void gw::A::f() const", "gw::A::f"},
      {"gw::A::f() const::<lambda(int)>", "gw::A::f::<lambda>"},
      {"bool gw::A::operator<(const gw::A&) const", "gw::A::operator<"},
      {"std::vector<T> gw::A::g(T) [with T = int]", "gw::A::g"},
      {"boost::asio::awaitable<void> gw::http::Serve(std::map<int, char>)", "gw::http::Serve"},
      {"gw::A::operator int() const", "gw::A::operator int"},
      {"main()::<lambda()>", "main::<lambda>"},
      {"int main()", "main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pretty);
    EXPECT_EQ(FunctionName(c.pretty), c.name);
  }
}

TEST(SourcePath, IsRelativeToTheSourceTree) {
  EXPECT_EQ(SourcePath(std::source_location::current().file_name()),
            "tests/unit/log/logger_test.cpp");
  EXPECT_EQ(SourcePath("/elsewhere/x.cpp"), "/elsewhere/x.cpp");
}

TEST_F(LoggerTest, DropsEntriesBelowTheThreshold) {
  Debug("hidden");
  Trace("hidden");
  Info("shown");
  With("transferID", "").Warn("also shown");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("level=info msg=shown\n"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[1].find("level=warning msg=\"also shown\" transferID=\n"), std::string::npos)
      << lines_[1];
  SetLevel(Level::Debug);
  Debug("now shown");
  // Three lines, not five: the entries dropped earlier were discarded, and a new threshold counts
  // only for what follows.
  EXPECT_EQ(lines_.size(), 3u);
}

TEST_F(LoggerTest, DefaultFormHasNoCallerUntilTurnedOn) {
  Info("plain");
  SetReportCaller(true);
  Info("with caller");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].find("func="), std::string::npos);
  EXPECT_NE(lines_[1].find("func=\"gw::log::{anonymous}::LoggerTest_DefaultFormHasNoCallerUntilTurnedOn_"
                           "Test::TestBody\" file=\"tests/unit/log/logger_test.cpp:"),
            std::string::npos)
      << lines_[1];
}

class RecordingHook : public Hook {
 public:
  explicit RecordingHook(std::vector<Level> levels, std::optional<std::string> error = {})
      : levels_(std::move(levels)), error_(std::move(error)) {}
  std::vector<Level> Levels() const override { return levels_; }
  std::optional<std::string> Fire(const EntryRecord& entry) override {
    entries.push_back(entry);
    return error_;
  }
  std::vector<EntryRecord> entries;

 private:
  std::vector<Level> levels_;
  std::optional<std::string> error_;
};

TEST_F(LoggerTest, HooksSeeOnlyTheirLevelsWithFieldsAndFormatter) {
  auto hook = std::make_shared<RecordingHook>(std::vector<Level>{Level::Error});
  AddHook(hook);
  Info("not for the hook");
  // The number 42 reaches the hook as the text "42", and the fields keep the order in which they
  // were added; sorting shows only in the formatted line.
  Entry().With("transferID", "t-1").With("size", 42).Error("failed");
  ASSERT_EQ(hook->entries.size(), 1u);
  const EntryRecord& e = hook->entries[0];
  EXPECT_EQ(e.level, Level::Error);
  EXPECT_EQ(e.message, "failed");
  ASSERT_EQ(e.fields.size(), 2u);
  EXPECT_EQ(e.fields[1].key, "size");
  EXPECT_EQ(e.fields[1].value, "42");
  EXPECT_FALSE(e.formatter.report_caller);
  EXPECT_EQ(lines_.size(), 2u);  // the output still gets both
}

TEST_F(LoggerTest, HookErrorIsReportedAndTheCallerGoesOn) {
  AddHook(std::make_shared<RecordingHook>(std::vector<Level>{Level::Info}, "socket gone"));
  testing::internal::CaptureStderr();
  Info("entry");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to fire hook: socket gone\n");
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(LoggerTest, ConcurrentEntriesNeverInterleave) {
  // The output appends one character at a time without a lock of its own:
  // only the logger's serialisation keeps the lines whole.
  std::string text;
  SetOutput([&text](std::string_view line) {
    for (char c : line) text.push_back(c);
  });
  constexpr int kThreads = 8, kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        With("thread", std::to_string(t)).With("i", std::to_string(i)).Info("concurrent entry");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // The time stamp in front varies and is skipped. `i` comes before `thread` because fields are
    // sorted, and the sscanf below relies on that order.
    auto level = line.find(" level=info msg=\"concurrent entry\" i=");
    ASSERT_NE(level, std::string::npos) << line;
    int i = 0, t = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + level, " level=info msg=\"concurrent entry\" i=%d thread=%d", &i, &t), 2)
        << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Each thread logs 0, 1, 2 and so on, so its next number must equal the count of its lines
    // seen so far; a lost, repeated or reordered entry breaks the match.
    EXPECT_EQ(i, next[t]++) << line;
    ++count;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kEntries));
}

// Ending the process is the entry point's decision (app/fatal.h): a fatal
// entry is written like any other and the caller goes on.
TEST(Logger, FatalEntryIsWrittenAndTheCallerGoesOn) {
  ResetForTesting();
  std::vector<std::string> lines;
  SetOutput([&lines](std::string_view line) { lines.emplace_back(line); });
  With("transferID", "abc").Log(Level::Fatal, "cannot go on");
  // Reset before the assertions: a failing ASSERT leaves the function at once, and the output
  // would then still refer to the dead `lines`.
  ResetForTesting();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=fatal msg=\"cannot go on\" transferID=abc"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace gw::log
