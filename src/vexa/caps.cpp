/*
 * Lowers a requested policy or rate to the configured cap, or throws a 400 error for input it
 * can't use. The three functions are independent and keep no state.
 */
#include "vexa/caps.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "transfer/service_error.h"

namespace gw::vexa {
namespace {

// The position is the rank, so the order of these names matters.
constexpr std::array<std::string_view, 4> kPolicyRank = {"low", "fair", "high", "fixed"};

int Rank(std::string_view policy) {
  auto it = std::find(kPolicyRank.begin(), kPolicyRank.end(), policy);
  return it == kPolicyRank.end() ? -1 : static_cast<int>(it - kPolicyRank.begin());
}

constexpr const char* kPolicyOperation = "Build VEXA command - 'transfer policy' missing/invalid in payload";
constexpr const char* kBuildError = "Error in building vexa command from transfer spec";

}  // namespace

std::string CapTransferPolicy(const config::TransferConfig& caps, const std::string& policy) {
  const std::string& cap = caps.CapTransferPolicy;
  if (cap.empty()) return policy;
  const int requested = Rank(policy);
  if (requested < 0) {
    throw transfer::ServiceError(kBuildError, kPolicyOperation)
        .HTTPStatusCode(400)
        .Parameters("transferPolicy", policy);
  }
  const int limit = Rank(cap);
  // With cap "fair" (1), "high" (2) becomes "fair" and "low" (0) stays. A cap outside the list has
  // rank -1 and limits nothing.
  return limit >= 0 && limit < requested ? cap : policy;
}

int64_t CapMinTransferRate(const config::TransferConfig& caps, int64_t rate) {
  if (rate < 0) {
    throw transfer::ServiceError(kBuildError, kPolicyOperation)
        .HTTPStatusCode(400)
        .Parameters("minTransferRate", std::to_string(rate));
  }
  // Zero does not switch this cap off, unlike in CapTargetRate: a cap of 0 turns every accepted
  // rate into 0.
  return std::min(rate, caps.CapMinTransferRate);
}

int64_t CapTargetRate(const config::TransferConfig& caps, int64_t rate) {
  const int64_t cap = caps.CapMaxTransferRate;
  return cap > 0 && rate > cap ? cap : rate;
}

}  // namespace gw::vexa
