/*
 * Offers the in-process TransferSpecStore through the coroutine interface; each operation runs
 * straight to its co_return without awaiting anything.
 */
#include "store/spec_store.h"

namespace gw::store {

namespace net = boost::asio;

net::awaitable<std::string> MemorySpecStore::Submit(transfer::TransferSpec spec) {
  co_return transfer::TransferService(specs_).SaveTransferSpec(std::move(spec));
}

net::awaitable<std::optional<transfer::TransferSpec>> MemorySpecStore::Find(std::string id) {
  co_return specs_.GetTransferSpec(id);
}

net::awaitable<bool> MemorySpecStore::Take(std::string id) { co_return specs_.RemoveTransferSpec(id); }

// The result is always engaged here, because the count comes from memory.
net::awaitable<std::optional<int64_t>> MemorySpecStore::Size() {
  co_return static_cast<int64_t>(specs_.Size());
}

net::awaitable<bool> MemorySpecStore::Ready() { co_return true; }

}  // namespace gw::store
