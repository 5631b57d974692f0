// A request rate per client: one token bucket per client address (a rate of
// tokens per second up to a burst; each request takes one), in a table of
// bounded size. Pure logic with the time handed in; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gw::base {

class ClientRate {
 public:
  using Clock = std::chrono::steady_clock;

  // Buckets the table holds at most by default.
  static constexpr std::size_t kDefaultMaxClients = 65536;

  // `rate` tokens per second (above 0), at most `burst` (1 or more) held;
  // a client seen first starts with a full bucket.
  ClientRate(double rate, int64_t burst, std::size_t max_clients = kDefaultMaxClients);

  // Takes a token of `client`'s bucket: 0 when there was one, else the
  // whole seconds (1 or more) until the bucket holds one again, and nothing
  // is taken. A bucket that has filled up again is the same as none, so it
  // leaves the table: the idle ones of the least recently seen clients go at
  // every call, and when the table is still full the least recently seen
  // client's bucket goes to make room.
  int64_t Take(std::string_view client, Clock::time_point now);

  std::size_t Clients() const;
  double rate() const { return rate_; }
  int64_t burst() const { return burst_; }

 private:
  struct Bucket {
    std::string client;
    double tokens = 0;
    Clock::time_point updated;
  };
  using Recency = std::list<Bucket>;  // most recently seen first

  // The bucket's tokens at `now`.
  double Tokens(const Bucket& bucket, Clock::time_point now) const;

  const double rate_;
  const int64_t burst_;
  const std::size_t max_clients_;
  mutable std::mutex mutex_;
  Recency recency_;
  std::unordered_map<std::string_view, Recency::iterator> buckets_;  // keys point into recency_
};

}  // namespace gw::base
