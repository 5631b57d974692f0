// The registry of the running transfers' message queues: the stream
// processors register a transfer's queue just before its child starts and
// remove it in their closing sequence. The entry point owns the one registry
// and hands it to the processors.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "transfer/message_queue.h"

namespace gw::wisp {


// One queue per transfer id; a later registration replaces an earlier one,
// removing an unknown id does nothing. Thread-safe.
class WispManager {
 public:
  void RegisterCallback(const std::string& transfer_id, std::shared_ptr<transfer::MessageQueue> queue);
  void DeRegisterCallback(const std::string& transfer_id);
  std::shared_ptr<transfer::MessageQueue> Callback(const std::string& transfer_id) const;
  void ClearCallbacks();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<transfer::MessageQueue>> callbacks_;
};

}  // namespace gw::wisp
