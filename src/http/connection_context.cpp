/*
 * Counts the connections a server still holds, each as a map entry that its lease removes, and
 * passes the start of shutdown on to them. One mutex guards the map, the flag and the callbacks.
 * Callbacks run with that mutex held, so one that entered the tracker again would deadlock.
 */
#include "http/connection_context.h"

#include <utility>

namespace gw::http {

ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept
    : tracker_(std::move(other.tracker_)), id_(other.id_) {
  other.tracker_.reset();
}

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
  if (this != &other) {
    // The old entry must leave first: once id_ is overwritten nothing could remove it, and the
    // tracker would never drain.
    Release();
    tracker_ = std::move(other.tracker_);
    id_ = other.id_;
    other.tracker_.reset();
  }
  return *this;
}

void ConnectionLease::OnShutdown(std::function<void()> fn) {
  if (tracker_) tracker_->SetCallback(id_, std::move(fn));
}

bool ConnectionLease::shutting_down() const { return tracker_ && tracker_->shutting_down(); }

void ConnectionLease::Release() noexcept {
  if (!tracker_) return;
  tracker_->Remove(id_);
  tracker_.reset();
}

std::shared_ptr<ConnectionTracker> ConnectionTracker::Create() {
  // The constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<ConnectionTracker>(new ConnectionTracker());
}

ConnectionLease ConnectionTracker::Register() {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  entries_.emplace(id, nullptr);
  return ConnectionLease(shared_from_this(), id);
}

void ConnectionTracker::SetCallback(uint64_t id, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // BeginShutdown has already gone through the map, so a callback stored now would never run.
  if (shutting_down_) {
    if (fn) fn();
    it->second = nullptr;
  } else {
    it->second = std::move(fn);
  }
}

void ConnectionTracker::Remove(uint64_t id) noexcept {
  std::lock_guard lock(mu_);
  entries_.erase(id);
  if (!entries_.empty()) return;
  drained_.notify_all();
  try {
    if (on_drained_) on_drained_();
  } catch (...) {
    // The news is lost; the waiter's own deadline still ends its wait.
  }
}

void ConnectionTracker::BeginShutdown() {
  std::lock_guard lock(mu_);
  if (shutting_down_) return;
  shutting_down_ = true;
  for (auto& [id, fn] : entries_) {
    // The slot is emptied before the call, but the entry stays and counts until its lease is
    // released.
    if (fn) std::exchange(fn, nullptr)();
  }
}

bool ConnectionTracker::shutting_down() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

std::size_t ConnectionTracker::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ConnectionTracker::OnDrained(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_drained_ = std::move(fn);
}

bool ConnectionTracker::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return drained_.wait_until(lock, deadline, [&] { return entries_.empty(); });
}

}  // namespace gw::http
