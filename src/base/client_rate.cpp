/*
 * Take refills a client's bucket from the time since its last use, then takes a token or works out
 * the wait. The list holds the buckets in order of use and the map finds them by name; both change
 * together under the mutex.
 */
#include "base/client_rate.h"

#include <algorithm>
#include <cmath>

#include "base/assert.h"

namespace gw::base {

ClientRate::ClientRate(double rate, int64_t burst, std::size_t max_clients)
    : rate_(rate), burst_(burst), max_clients_(std::max<std::size_t>(max_clients, 1)) {
  GW_ASSERT(rate > 0 && burst >= 1, "a request rate needs a positive rate and a burst of 1 or more");
}

double ClientRate::Tokens(const Bucket& bucket, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
  // A `now` earlier than the last update counts as no time passed, so tokens are not lost.
  return std::min(static_cast<double>(burst_), bucket.tokens + std::max(elapsed, 0.0) * rate_);
}

int64_t ClientRate::Take(std::string_view client, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = buckets_.find(client);
  if (found != buckets_.end()) {
    // Splicing relinks the node, so the map's iterator and key stay valid.
    recency_.splice(recency_.begin(), recency_, found->second);
  } else {
    recency_.push_front(Bucket{std::string(client), static_cast<double>(burst_), now});
    buckets_.emplace(recency_.front().client, recency_.begin());
  }
  Bucket& bucket = recency_.front();
  bucket.tokens = Tokens(bucket, now);
  bucket.updated = now;
  int64_t wait = 0;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
  } else {
    // With 0.25 tokens and a rate of 0.5, 0.75 / 0.5 = 1.5 rounds up to 2 seconds.
    wait = std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1 - bucket.tokens) / rate_)));
  }
  // The least recently seen buckets that are full again, then any beyond
  // the bound; never the one just used.
  while (recency_.size() > 1) {
    const Bucket& oldest = recency_.back();
    if (recency_.size() <= max_clients_ && Tokens(oldest, now) < static_cast<double>(burst_)) break;
    // The map goes first: its key points into the node that pop_back destroys.
    buckets_.erase(oldest.client);
    recency_.pop_back();
  }
  return wait;
}

std::size_t ClientRate::Clients() const {
  std::lock_guard lock(mutex_);
  return recency_.size();
}

}  // namespace gw::base
