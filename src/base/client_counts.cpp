/*
 * Keeps a count per client under one mutex. Each successful TryTake must be matched by one Give
 * with the same client text.
 */
#include "base/client_counts.h"

#include "base/assert.h"

namespace gw::base {

bool ClientCounts::TryTake(std::string_view client) {
  if (!bounded()) return true;
  std::lock_guard lock(mutex_);
  auto it = held_.find(std::string(client));
  if (it == held_.end()) {
    // A bounded limit is at least 1, so the first place needs no check.
    held_.emplace(std::string(client), 1);
    return true;
  }
  if (it->second >= limit_) return false;
  ++it->second;
  return true;
}

void ClientCounts::Give(std::string_view client) {
  if (!bounded()) return;
  std::lock_guard lock(mutex_);
  auto it = held_.find(std::string(client));
  GW_ASSERT(it != held_.end() && it->second > 0, "a client's place given back that was never taken");
  // Dropping the entry at zero keeps idle clients out of the table.
  if (--it->second == 0) held_.erase(it);
}

int64_t ClientCounts::Held(std::string_view client) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(std::string(client));
  return it == held_.end() ? 0 : it->second;
}

}  // namespace gw::base
