// The waiting specs each client address may have: counted from submission
// to fetch or expiry, and checked against the store at the bound.
#include "endpoints/client_shares.h"

#include <gtest/gtest.h>

#include "support/run_to_end.h"
#include "store/spec_shares.h"
#include "test_gateway.h"

namespace gw::endpoints {
namespace {

using gw::testing::RunToEnd;
using Clock = store::SpecShares::Clock;
using std::chrono::seconds;

TEST(SpecShares, CountsFromSubmissionUntilFetchOrExpiry) {
  store::SpecShares shares(2, seconds(60));
  const Clock::time_point t0{};
  ASSERT_TRUE(shares.TryReserve("a", t0));
  shares.Submitted("a", "id1", t0);
  ASSERT_TRUE(shares.TryReserve("a", t0));
  // At the bound, reservations count as well as stored specs.
  EXPECT_FALSE(shares.TryReserve("a", t0));
  EXPECT_TRUE(shares.TryReserve("b", t0));
  shares.Cancelled("b");
  EXPECT_EQ(shares.Held("b", t0), 0);
  shares.Submitted("a", "id2", t0 + seconds(30));
  EXPECT_EQ(shares.Held("a", t0), 2);
  // A fetch frees one place; an unknown id changes nothing.
  shares.Gone("id1");
  shares.Gone("id1");
  shares.Gone("unknown");
  EXPECT_EQ(shares.Held("a", t0), 1);
  EXPECT_EQ(shares.Waiting("a", t0), std::vector<std::string>{"id2"});
  // id2 expires 60 seconds after its submission.
  EXPECT_EQ(shares.Held("a", t0 + seconds(89)), 1);
  EXPECT_EQ(shares.Held("a", t0 + seconds(90)), 0);
  EXPECT_TRUE(shares.Waiting("a", t0 + seconds(90)).empty());
}

TEST(SpecShares, UnboundedCountsNothing) {
  store::SpecShares shares(0, seconds(60));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(shares.TryReserve("a", Clock::time_point{}));
  shares.Submitted("a", "id", Clock::time_point{});
  EXPECT_EQ(shares.Held("a", Clock::time_point{}), 0);
}

TEST(ReserveSpecShare, AtTheBoundForgetsSpecsTheStoreNoLongerHolds) {
  config::ClientShareConfig config;
  config.MaxSpecsPerClient = 2;
  ClientShares shares(config, {}, seconds(600));
  testing::TestGateway gateway;
  const transfer::TransferService service(gateway.specs);
  // Two specs of client a, stored and counted.
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(RunToEnd(ReserveSpecShare(shares, gateway.store, "a")));
    ids.push_back(service.SaveTransferSpec(transfer::TransferSpec{}));
    shares.specs.Submitted("a", ids.back(), Clock::now());
  }
  EXPECT_FALSE(RunToEnd(ReserveSpecShare(shares, gateway.store, "a")));
  // One is fetched where this gateway does not see it (another gateway of
  // a shared store): the check at the bound finds it gone.
  ASSERT_TRUE(gateway.specs.RemoveTransferSpec(ids[0]));
  EXPECT_TRUE(RunToEnd(ReserveSpecShare(shares, gateway.store, "a")));
  EXPECT_EQ(shares.specs.Held("a", Clock::now()), 2);
  EXPECT_FALSE(RunToEnd(ReserveSpecShare(shares, gateway.store, "a")));
}

}  // namespace
}  // namespace gw::endpoints
