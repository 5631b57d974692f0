#include "endpoints/refusals.h"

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

}  // namespace gw::endpoints
