// How the stream processors reach the management server's registry: they
// register a transfer's queue just before its child starts and remove it in
// their closing sequence.
#pragma once

#include <memory>
#include <string>

#include "transfer/message_queue.h"

namespace gw::wisp {

using transfer::MessageQueue;

struct WispManager {
  static void RegisterCallback(const std::string& transfer_id, std::shared_ptr<MessageQueue> queue);
  static void DeRegisterCallback(const std::string& transfer_id);
};

}  // namespace gw::wisp
