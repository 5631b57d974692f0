#include "transfer/transfer_service.h"

#include "log/logger.h"
#include "transfer/uuid.h"

namespace gw::transfer {

void TransferSpecStore::SetLimits(std::chrono::seconds expiry, std::size_t max_entries) {
  std::lock_guard lock(mutex_);
  expiry_ = expiry;
  max_entries_ = max_entries;
}

void TransferSpecStore::SetClockForTesting(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

void TransferSpecStore::Erase(std::unordered_map<std::string, Entry>::iterator it) {
  expiries_.erase(it->second.expiry);
  transferSpecLookup.erase(it);
}

void TransferSpecStore::DropExpired(Clock::time_point now) {
  while (!expiries_.empty() && expiries_.begin()->first <= now) {
    Erase(transferSpecLookup.find(expiries_.begin()->second));
  }
}

bool TransferSpecStore::SaveTransferSpec(const TransferSpec& spec) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Now();
  DropExpired(now);
  auto it = transferSpecLookup.find(spec.ID);
  if (it != transferSpecLookup.end()) {
    Erase(it);
  } else if (transferSpecLookup.size() >= max_entries_) {
    return false;
  }
  auto expiry = expiries_.emplace(now + expiry_, spec.ID);
  transferSpecLookup.emplace(spec.ID, Entry{spec, expiry});
  return true;
}

std::optional<TransferSpec> TransferSpecStore::GetTransferSpec(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = transferSpecLookup.find(id);
  if (it == transferSpecLookup.end() || it->second.expiry->first <= Now()) return std::nullopt;
  return it->second.spec;
}

bool TransferSpecStore::RemoveTransferSpec(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = transferSpecLookup.find(id);
  if (it == transferSpecLookup.end()) return false;
  const bool live = it->second.expiry->first > Now();
  Erase(it);
  return live;
}

void TransferSpecStore::Clear() {
  std::lock_guard lock(mutex_);
  transferSpecLookup.clear();
  expiries_.clear();
}

std::size_t TransferSpecStore::Size() {
  std::lock_guard lock(mutex_);
  DropExpired(Now());
  return transferSpecLookup.size();
}

void InitTransferSpecStore(TransferSpecStore& store) {
  log::Info("Initializing TransferSpec Store");
  store.Clear();
}

std::string TransferService::SaveTransferSpec(TransferSpec spec) const {
  spec.ID = NewUUID();
  std::string id = spec.ID;
  if (!store_.SaveTransferSpec(spec)) {
    throw SpecStoreUnavailable("Too many transfer specs are waiting to be downloaded. Try again later.",
                               "the in-memory transfer spec store holds its bound of entries",
                               SpecStoreUnavailable::Reason::kFull);
  }
  return id;
}

std::optional<TransferSpec> TransferService::GetTransferSpec(const std::string& id) const {
  return store_.GetTransferSpec(id);
}

bool TransferService::RemoveTransferSpec(const std::string& id) const {
  return store_.RemoveTransferSpec(id);
}

}  // namespace gw::transfer
