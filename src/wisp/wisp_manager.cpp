/*
 * Guards one map from transfer id to queue with a mutex that each method holds for its whole body.
 * Callback hands out its own shared_ptr, so a queue already fetched stays usable after its entry
 * is removed; an unknown id gives null.
 */
#include "wisp/wisp_manager.h"

namespace gw::wisp {

void WispManager::RegisterCallback(const std::string& transfer_id, std::shared_ptr<transfer::MessageQueue> queue) {
  std::lock_guard lock(mutex_);
  callbacks_[transfer_id] = std::move(queue);
}

void WispManager::DeRegisterCallback(const std::string& transfer_id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(transfer_id);
}

std::shared_ptr<transfer::MessageQueue> WispManager::Callback(const std::string& transfer_id) const {
  std::lock_guard lock(mutex_);
  auto it = callbacks_.find(transfer_id);
  return it == callbacks_.end() ? nullptr : it->second;
}

void WispManager::ClearCallbacks() {
  std::lock_guard lock(mutex_);
  callbacks_.clear();
}

}  // namespace gw::wisp
