// The spec store several gateways share: one Redis server (or database of
// it), plain or over TLS, or the master a group of sentinels names, reached
// over the gateway's own socket on the event loop (hiredis only encodes the
// commands and parses the answers), never blocking a loop thread. A spec is
// stored as its JSON under kRedisKeyPrefix + id with the expiry; taking it is
// GETDEL inside a script with a deadline in Redis's clock, so exactly one
// download, on whichever gateway, gets it, and a take that runs too late
// removes nothing. One connection, made on first use and made again after it
// breaks, with a back-off between failed attempts; a command without an
// answer within its timeout drops the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "config/configuration.h"
#include "store/spec_store.h"

namespace gw::store {

inline constexpr std::string_view kRedisKeyPrefix = "httpgateway:spec:";
inline constexpr std::chrono::seconds kRedisCommandTimeout{5};
// A take has kRedisCommandTimeout from its start; it must run in Redis a
// margin before that ends, and the gateway waits for its answer a margin
// beyond, so that an answer sent in time is not missed.
inline constexpr std::chrono::milliseconds kRedisTakeMargin{1000};
// How long the operators' probes (readiness, metrics) wait for Redis.
inline constexpr std::chrono::milliseconds kRedisProbeBound{500};
// The wait after the first failed connection attempt, doubled after each
// further one up to the cap; each wait is drawn between half of it and all of it.
inline constexpr std::chrono::milliseconds kRedisFirstBackoff{100};
inline constexpr std::chrono::milliseconds kRedisMaxBackoff{5000};

class RedisSpecStore : public SpecStore {
 public:
  // `address` as config::ParseRedisAddress gives it: a host an IP address or
  // a name (resolved on each connection, off the loop's threads), the
  // credentials sent and the database selected on each connection.
  // `ca_file`: the certificate authorities of a TLS server, empty for the
  // system's store. Throws std::runtime_error when `ca_file` does not load.
  RedisSpecStore(boost::asio::any_io_executor executor, config::RedisAddress address, const std::string& ca_file,
                 std::chrono::seconds expiry);
  ~RedisSpecStore() override;

  boost::asio::awaitable<std::string> Submit(transfer::TransferSpec spec) override;
  boost::asio::awaitable<std::optional<transfer::TransferSpec>> Find(std::string id) override;
  // Reads Redis's clock, then takes the spec with a script that removes it
  // only while Redis's clock is before the deadline (the take's time left
  // less kRedisTakeMargin) and answers LATE otherwise. Without an answer,
  // once the deadline has passed, whether the spec is still there tells the
  // outcome.
  boost::asio::awaitable<bool> Take(std::string id) override;
  // DBSIZE, every key of the database, answered within kRedisProbeBound.
  boost::asio::awaitable<std::optional<int64_t>> Size() override;
  // DBSIZE answered within kRedisProbeBound.
  boost::asio::awaitable<bool> Ready() override;

 private:
  class Connection;
  class Probe;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Probe> probe_;
  std::chrono::seconds expiry_;
};

}  // namespace gw::store
