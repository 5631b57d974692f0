// How many submitted specs each client address has waiting for their
// download, against a bound per client (transferconfig.max_specs_per_client).
// The gateway counts the specs submitted through itself: the submitter's
// address is kept here, in memory, beside the spec's id and expiry, whichever
// store holds the spec. A spec leaves the count when it is fetched through
// this gateway, when its expiry passes, or when a check finds the store no
// longer holds it (a shared store's spec fetched through another gateway:
// see Waiting). Pure logic with the time handed in; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace gw::store {

class SpecShares {
 public:
  using Clock = std::chrono::steady_clock;

  // `per_client` 0: unbounded, and nothing is counted.
  SpecShares(int64_t per_client, std::chrono::seconds expiry) : limit_(per_client), expiry_(expiry) {}
  SpecShares(const SpecShares&) = delete;
  SpecShares& operator=(const SpecShares&) = delete;

  bool bounded() const { return limit_ > 0; }
  int64_t limit() const { return limit_; }

  // Counts a spec `client` is about to submit; false, counting nothing,
  // when it has `limit` waiting (or being submitted) already. Each true is
  // followed by Submitted or Cancelled.
  bool TryReserve(std::string_view client, Clock::time_point now);
  // The reserved spec was stored as `id`, waiting until `now` + the expiry.
  void Submitted(std::string_view client, const std::string& id, Clock::time_point now);
  // The reserved spec was not stored.
  void Cancelled(std::string_view client);
  // The spec `id` is gone (taken, or no longer in the store): its client's
  // count goes down. An id not counted (submitted before a restart, through
  // another gateway, or already gone) is no error.
  void Gone(const std::string& id);
  // The ids of `client`'s waiting specs, for a check against the store
  // when the client is at its bound.
  std::vector<std::string> Waiting(std::string_view client, Clock::time_point now);
  // Specs (and reservations) counted for `client` now.
  int64_t Held(std::string_view client, Clock::time_point now);

 private:
  using Expiries = std::multimap<Clock::time_point, std::string>;  // id by expiry
  struct Spec {
    std::string client;
    Expiries::iterator expiry;
  };
  struct Client {
    int64_t reserved = 0;                 // being submitted
    std::unordered_set<std::string> ids;  // waiting
  };
  // Lock held.
  void DropExpired(Clock::time_point now);
  // Forgets the spec and drops its client when it holds nothing more.
  void Forget(std::unordered_map<std::string, Spec>::iterator spec);
  void DropIfEmpty(std::unordered_map<std::string, Client>::iterator client);

  const int64_t limit_;
  const std::chrono::seconds expiry_;
  std::mutex mutex_;
  std::unordered_map<std::string, Client> clients_;  // only those that hold some
  std::unordered_map<std::string, Spec> specs_;      // by id
  Expiries expiries_;
};

}  // namespace gw::store
