#include "endpoints/refusals.h"

#include <string>

#include "metrics/metrics.h"

namespace gw::endpoints {

void CountStoreRefusal(const transfer::SpecStoreUnavailable& refusal) {
  // No default: a new reason of the store does not compile until it is
  // counted here.
  switch (refusal.reason()) {
    case transfer::SpecStoreUnavailable::Reason::kUnreachable:
      metrics::CountRefusal("store_unavailable");
      return;
    case transfer::SpecStoreUnavailable::Reason::kFull:
      metrics::CountRefusal("store_full");
      return;
  }
}

void SetRetryAfter(http::Headers& headers) { headers.Set("Retry-After", std::to_string(kRetryAfterSeconds)); }

}  // namespace gw::endpoints
