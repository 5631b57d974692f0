// How the endpoints count a request refused by the spec store in the
// operators' metrics, by the limit that refused it (a transfer refused for
// the transfer bound is counted where the bound is, vexa::TransferSlots),
// and how they tell the client when to try a refused request again.
#pragma once

#include "transfer/transfer_service.h"
#include "web/headers.h"

namespace gw::endpoints {

// Counts the refusal as store_full or store_unavailable.
void CountStoreRefusal(const transfer::SpecStoreUnavailable& refusal);

// Seconds a client is asked to wait before it tries a request again that a
// bound (transfers, source file lists), a full or an unavailable spec store
// refused: long enough for a transfer to end or a store to come back, short
// enough not to lose an interactive user.
inline constexpr int kRetryAfterSeconds = 5;
// Sets "Retry-After" to kRetryAfterSeconds on a 503 answer's headers.
void SetRetryAfter(http::Headers& headers);

}  // namespace gw::endpoints
