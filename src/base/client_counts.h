// How many of a shared resource (transfer places, waiting specs) each client
// address holds, against a bound per client. Only clients holding some are
// in the table, so it never holds more entries than there are places taken.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gw::base {

class ClientCounts {
 public:
  // `limit` places per client; 0: unbounded (TryTake always succeeds and
  // nothing is counted).
  explicit ClientCounts(int64_t limit) : limit_(limit) {}
  ClientCounts(const ClientCounts&) = delete;
  ClientCounts& operator=(const ClientCounts&) = delete;

  bool bounded() const { return limit_ > 0; }
  int64_t limit() const { return limit_; }
  // Counts one more place for `client`; false, counting nothing, when it
  // holds `limit` already.
  bool TryTake(std::string_view client);
  // Gives back one place TryTake counted for `client`.
  void Give(std::string_view client);
  // Places `client` holds now.
  int64_t Held(std::string_view client) const;

 private:
  const int64_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, int64_t> held_;
};

}  // namespace gw::base
