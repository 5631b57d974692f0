// A setting in force that a configuration reload replaces whole, for the
// requests that begin after it. Reading is one atomic load, nothing more on
// a request's path: a replaced version is therefore kept for the life of the
// process, since a request on another thread may still be reading it.
// Replacing happens only when an operator changes the setting and reloads.
// Header-only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace gw::base {

template <class T>
class Live {
 public:
  explicit Live(T initial) { Replace(std::move(initial)); }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // The version in force; valid for the life of the process. Any thread.
  const T& Current() const { return *current_.load(std::memory_order_acquire); }
  // Makes `next` the version in force. Any thread.
  void Replace(T next) {
    std::lock_guard lock(mu_);
    versions_.push_back(std::make_unique<const T>(std::move(next)));
    current_.store(versions_.back().get(), std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<const T>> versions_;  // under mu_; every one published
  std::atomic<const T*> current_{nullptr};
};

}  // namespace gw::base
