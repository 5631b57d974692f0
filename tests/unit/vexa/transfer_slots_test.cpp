#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "vexa/transfer_slots.h"

namespace gw::vexa {
namespace {

TEST(TransferSlots, EachClientHoldsAtMostItsShareOfThePlaces) {
  TransferSlots slots(3, 2);  // 3 places, 2 per client
  std::vector<TransferSlot> held;
  for (int i = 0; i < 2; ++i) {
    TransferSlots::Grant grant = slots.TryAcquireFor("192.0.2.1");
    ASSERT_TRUE(grant.slot.has_value()) << i;
    EXPECT_FALSE(grant.refusal.has_value());
    held.push_back(std::move(*grant.slot));
  }
  // The client at its share is refused for that, with the share's key...
  TransferSlots::Grant refused = slots.TryAcquireFor("192.0.2.1");
  ASSERT_FALSE(refused.slot.has_value());
  ASSERT_TRUE(refused.refusal.has_value());
  EXPECT_EQ(refused.refusal->GetHTTPStatusCode(), 503);
  EXPECT_NE(refused.refusal->DisplayMessage().find("transferconfig.max_transfers_per_client"), std::string::npos);
  EXPECT_EQ(slots.InUse(), 2);
  // ...while another client still gets the place left, and then meets the
  // bound of all places.
  TransferSlots::Grant other = slots.TryAcquireFor("192.0.2.2");
  ASSERT_TRUE(other.slot.has_value());
  TransferSlots::Grant full = slots.TryAcquireFor("192.0.2.3");
  ASSERT_FALSE(full.slot.has_value());
  EXPECT_NE(full.refusal->DisplayMessage().find("transferconfig.max_concurrent_transfers"), std::string::npos);
  // A refusal for the bound of all places takes nothing of the client's
  // share: once places are back, that client gets both of its share.
  other.slot.reset();
  held.clear();
  EXPECT_EQ(slots.InUse(), 0);
  std::optional<TransferSlot> a = slots.TryAcquireFor("192.0.2.3").slot;
  std::optional<TransferSlot> b = slots.TryAcquireFor("192.0.2.3").slot;
  EXPECT_TRUE(a && b);
  // And the first client's places came back with its slots.
  EXPECT_TRUE(slots.TryAcquireFor("192.0.2.1").slot.has_value());
}

TEST(TransferSlots, NoShareMeansOnlyTheBoundOfAllPlaces) {
  TransferSlots slots(2);
  std::optional<TransferSlot> a = slots.TryAcquireFor("192.0.2.1").slot;
  std::optional<TransferSlot> b = slots.TryAcquireFor("192.0.2.1").slot;
  ASSERT_TRUE(a && b);
  TransferSlots::Grant refused = slots.TryAcquireFor("192.0.2.1");
  ASSERT_TRUE(refused.refusal.has_value());
  EXPECT_NE(refused.refusal->DisplayMessage().find("transferconfig.max_concurrent_transfers"), std::string::npos);
}

}  // namespace
}  // namespace gw::vexa
