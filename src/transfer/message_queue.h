// A transfer's management-message queue. Each running transfer registers one
// with the management server; nothing is sent on it yet, so it only records
// that it was closed at the end of its transfer.
#pragma once

#include <atomic>

namespace gw::transfer {

class MessageQueue {
 public:
  // Closes the queue; closing twice is harmless. Thread-safe.
  void Close() { closed_.store(true, std::memory_order_release); }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace gw::transfer
