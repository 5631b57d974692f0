// Where submitted download specs wait for their download, seen from the
// handlers: the gateway's own memory, or a Redis server that several gateways
// share so that a spec submitted to one can be fetched from any. Every
// operation is a coroutine of the event loop; a store that cannot answer
// throws transfer::SpecStoreUnavailable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transfer/transfer_service.h"
#include "transfer/transfer_spec.h"

namespace gw::store {

class SpecStore {
 public:
  virtual ~SpecStore() = default;

  // Draws a fresh id, writes it into spec.ID, stores the spec for the
  // configured expiry and returns the id.
  virtual boost::asio::awaitable<std::string> Submit(transfer::TransferSpec spec) = 0;
  // The stored spec, or nothing (unknown, expired or already taken).
  virtual boost::asio::awaitable<std::optional<transfer::TransferSpec>> Find(std::string id) = 0;
  // Removes the spec; true for exactly one caller, whichever gateway asks;
  // false when it is gone. Throws SpecStoreUnavailable only with the spec
  // left in the store, for a later fetch on any gateway, or when the store
  // cannot even be asked whether it still holds the spec.
  virtual boost::asio::awaitable<bool> Take(std::string id) = 0;
  // Specs waiting, for the operators' metrics; nothing when the store cannot
  // tell at once: it never waits long for a store that hangs.
  virtual boost::asio::awaitable<std::optional<int64_t>> Size() = 0;
  // Whether the store answers now (the readiness probe); as prompt as Size.
  virtual boost::asio::awaitable<bool> Ready() = 0;
};

// The embedded store: the process's own TransferSpecStore, which must
// outlive it.
class MemorySpecStore : public SpecStore {
 public:
  explicit MemorySpecStore(transfer::TransferSpecStore& specs) : specs_(specs) {}

  boost::asio::awaitable<std::string> Submit(transfer::TransferSpec spec) override;
  boost::asio::awaitable<std::optional<transfer::TransferSpec>> Find(std::string id) override;
  boost::asio::awaitable<bool> Take(std::string id) override;
  boost::asio::awaitable<std::optional<int64_t>> Size() override;
  boost::asio::awaitable<bool> Ready() override;

 private:
  transfer::TransferSpecStore& specs_;
};

}  // namespace gw::store
