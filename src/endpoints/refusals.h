// How the endpoints count a request refused by the spec store in the
// operators' metrics, by the limit that refused it. (A transfer refused for
// the transfer bound is counted where the bound is, vexa::TransferSlots.)
#pragma once

#include "transfer/transfer_service.h"

namespace gw::endpoints {

// Counts the refusal as store_full or store_unavailable.
void CountStoreRefusal(const transfer::SpecStoreUnavailable& refusal);

}  // namespace gw::endpoints
