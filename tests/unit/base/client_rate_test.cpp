#include "base/client_rate.h"

#include <gtest/gtest.h>

#include <string>

namespace gw::base {
namespace {

using std::chrono::milliseconds;
using Clock = ClientRate::Clock;

TEST(ClientRate, RefillsAtTheRateUpToTheBurstPerClient) {
  ClientRate rate(2, 3);  // 2 per second, 3 at once
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rate.Take("a", t0), 0) << i;
  // Empty: the next token is half a second away, told as 1 whole second.
  EXPECT_EQ(rate.Take("a", t0), 1);
  // Another client has a bucket of its own.
  EXPECT_EQ(rate.Take("b", t0), 0);
  EXPECT_EQ(rate.Take("a", t0 + milliseconds(400)), 1);
  EXPECT_EQ(rate.Take("a", t0 + milliseconds(500)), 0);
  EXPECT_EQ(rate.Take("a", t0 + milliseconds(500)), 1);
  // Long idle refills no more than the burst.
  const Clock::time_point later = t0 + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rate.Take("a", later), 0) << i;
  EXPECT_EQ(rate.Take("a", later), 1);
}

TEST(ClientRate, TellsWholeSecondsUntilATokenAtSlowRates) {
  ClientRate rate(0.1, 1);  // one every 10 seconds
  const Clock::time_point t0{};
  EXPECT_EQ(rate.Take("a", t0), 0);
  EXPECT_EQ(rate.Take("a", t0), 10);
  EXPECT_EQ(rate.Take("a", t0 + milliseconds(2500)), 8);  // 7.5 rounded up
  EXPECT_EQ(rate.Take("a", t0 + milliseconds(10000)), 0);
}

TEST(ClientRate, TheTableStaysBoundedAndForgetsOnlyWhatNoLongerMatters) {
  ClientRate rate(1, 2, 3);  // at most 3 buckets
  const Clock::time_point t0{};
  // Many clients: never more than 3 buckets.
  for (int i = 0; i < 100; ++i) {
    std::string client = "c";
    client += std::to_string(i);  // not "c" + ...: a false -Wrestrict of GCC 12 at -O3
    rate.Take(client, t0);
    ASSERT_LE(rate.Clients(), 3u);
  }
  // Buckets that filled up again leave at the next call; the emptied one of
  // a busy client stays.
  ClientRate idle(1, 2, 100);
  idle.Take("x", t0);
  idle.Take("y", t0);
  EXPECT_EQ(idle.Take("busy", t0), 0);
  EXPECT_EQ(idle.Take("busy", t0), 0);
  EXPECT_EQ(idle.Clients(), 3u);
  // One second later x and y are full again (1 token + 1 per second), busy
  // holds one: x and y go, busy stays empty-handed no sooner than its rate.
  const Clock::time_point t1 = t0 + std::chrono::seconds(1);
  EXPECT_EQ(idle.Take("busy", t1), 0);
  EXPECT_EQ(idle.Take("busy", t1), 1);
  EXPECT_EQ(idle.Clients(), 1u);
}

}  // namespace
}  // namespace gw::base
