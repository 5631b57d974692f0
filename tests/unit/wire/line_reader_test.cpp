/*
 * Checks that text arriving in arbitrary pieces is cut into lines while the bytes of unfinished
 * lines count against a budget shared by several readers. A table feeds two readers and compares
 * the lines handed out, each feed's status and the bytes still held. Further tests cover a
 * throwing handler and the budget's own arithmetic.
 */
#include "wire/line_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace gw::wisp {
namespace {

using Status = LineReader::Status;

TEST(LineReader, CutsLinesWithinTheShareAndTheBudget) {
  struct Feed {
    int reader;  // which of two readers on the one budget
    std::string data;
    Status status;
  };
  // With a share of 4, "abc\n" fits because its line break is the fourth byte; "abcd" may be held,
  // but a fifth byte ends the reader, even if it is the line break. The budget of 10 is full once
  // the readers hold 6 and 4 bytes, so one more byte fails the second reader.
  struct Case {
    const char* name;
    std::size_t budget;
    std::size_t max_line;
    std::vector<Feed> feeds;
    std::vector<std::string> lines;  // "reader:line" in order
    std::size_t in_use;              // budget held at the end
  } cases[] = {
      {"lines across pieces, a line break ends each",
       100, 10, {{0, "ab", Status::kOk}, {0, "c\nd\n\ne", Status::kOk}}, {"0:abc\n", "0:d\n", "0:\n"}, 1},
      {"a line exactly the share, its line break included",
       100, 4, {{0, "abc\nabcd", Status::kOk}}, {"0:abc\n"}, 4},
      {"one byte past the share ends the reader, holding nothing",
       100, 4, {{0, "abc\nab", Status::kOk}, {0, "cd\nnever\n", Status::kLineTooLong}}, {"0:abc\n"}, 0},
      {"the line break itself may pass the share",
       100, 4, {{0, "abcd", Status::kOk}, {0, "\n", Status::kLineTooLong}}, {}, 0},
      {"two readers share the budget; the one that finds no room fails",
       10, 8, {{0, "123456", Status::kOk}, {1, "1234", Status::kOk}, {1, "5", Status::kOverBudget},
               {0, "7\n", Status::kOk}},
       {"0:1234567\n"}, 0},
      {"a finished line gives its bytes back",
       10, 8, {{0, "1234567\n", Status::kOk}, {1, "1234567\n", Status::kOk}, {0, "12345", Status::kOk},
               {1, "12345", Status::kOk}},
       {"0:1234567\n", "1:1234567\n"}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineBudget budget(c.budget);
    std::vector<std::string> lines;
    {
      // The budget is declared outside this scope and outlives both readers, whose destruction
      // must return the bytes of lines left unfinished.
      std::unique_ptr<LineReader> readers[2] = {std::make_unique<LineReader>(budget, c.max_line),
                                                std::make_unique<LineReader>(budget, c.max_line)};
      for (const auto& feed : c.feeds) {
        SCOPED_TRACE(feed.data);
        const auto status = readers[feed.reader]->Feed(feed.data, [&](const std::string& line) {
          lines.push_back(std::to_string(feed.reader) + ":" + line);
        });
        EXPECT_EQ(status, feed.status);
        if (status != Status::kOk) {
          EXPECT_EQ(readers[feed.reader]->Unfinished(), 0u);
        }
      }
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(budget.InUse(), c.in_use);
    }
    EXPECT_EQ(budget.InUse(), 0u);  // the readers gave everything back
  }
}

TEST(LineReader, GivesBackWhatItHeldWhenTheHandlerThrows) {
  LineBudget budget(100);
  {
    LineReader reader(budget, 50);
    EXPECT_THROW(reader.Feed("bad\nrest", [](const std::string&) { throw std::runtime_error("no"); }),
                 std::runtime_error);
  }
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(LineBudget, NeverPassesItsTotal) {
  LineBudget budget(10);
  EXPECT_TRUE(budget.Take(10));
  EXPECT_FALSE(budget.Take(1));
  budget.Give(4);
  // 6 bytes are in use, so 5 more would make 11; the refusal takes nothing, which leaves room for
  // exactly 4.
  EXPECT_FALSE(budget.Take(5));
  EXPECT_TRUE(budget.Take(4));
  EXPECT_EQ(budget.InUse(), 10u);
}

TEST(LineBudgetDeathTest, GivingBackMoreThanWasTakenIsABrokenInvariant) {
  LineBudget budget(10);
  ASSERT_TRUE(budget.Take(3));
  // The call runs in a child process, whose stderr must match this text.
  EXPECT_DEATH(budget.Give(4), "invariant broken: more unfinished-line bytes given back than were taken");
}

}  // namespace
}  // namespace gw::wisp
