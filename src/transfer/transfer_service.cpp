#include "transfer/transfer_service.h"

#include "log/logger.h"
#include "transfer/uuid.h"

namespace gw::transfer {

void TransferSpecStore::SaveTransferSpec(const TransferSpec& spec) {
  std::lock_guard lock(mutex_);
  transferSpecLookup.insert_or_assign(spec.ID, spec);
}

std::optional<TransferSpec> TransferSpecStore::GetTransferSpec(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = transferSpecLookup.find(id);
  if (it == transferSpecLookup.end()) return std::nullopt;
  return it->second;
}

bool TransferSpecStore::RemoveTransferSpec(const std::string& id) {
  std::lock_guard lock(mutex_);
  return transferSpecLookup.erase(id) > 0;
}

void TransferSpecStore::Clear() {
  std::lock_guard lock(mutex_);
  transferSpecLookup.clear();
}

void InitTransferSpecStore(TransferSpecStore& store) {
  log::Info("Initializing TransferSpec Store");
  store.Clear();
}

std::string TransferService::SaveTransferSpec(TransferSpec spec) const {
  spec.ID = NewUUID();
  std::string id = spec.ID;
  store_.SaveTransferSpec(spec);
  return id;
}

std::optional<TransferSpec> TransferService::GetTransferSpec(const std::string& id) const {
  return store_.GetTransferSpec(id);
}

bool TransferService::RemoveTransferSpec(const std::string& id) const {
  return store_.RemoveTransferSpec(id);
}

}  // namespace gw::transfer
