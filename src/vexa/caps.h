// The gateway's caps on what a transfer spec may ask of the transfer client:
// the rate policy, the minimum rate and the target rate, bounded by the
// transferconfig.cap_* settings.
#pragma once

#include <cstdint>
#include <string>

#include "config/configuration.h"

namespace gw::vexa {

// With no configured cap the policy is returned unchecked. Otherwise the
// policies rank low < fair < high < fixed and the lower of the requested
// policy and the cap is returned. Throws transfer::ServiceError (400,
// parameter "transferPolicy") for a policy that is none of the four.
std::string CapTransferPolicy(const config::TransferConfig& caps, const std::string& policy);

// The smaller of `rate` and the configured minimum-rate cap. Throws
// transfer::ServiceError (400, parameter "minTransferRate") for a negative rate.
int64_t CapMinTransferRate(const config::TransferConfig& caps, int64_t rate);

// A positive configured cap replaces every greater target; a cap of -1 or 0
// leaves the target as requested (0 means "no cap"). Never throws.
int64_t CapTargetRate(const config::TransferConfig& caps, int64_t rate);

}  // namespace gw::vexa
