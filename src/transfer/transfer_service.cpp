#include "transfer/transfer_service.h"

#include <memory>

#include "log/logger.h"
#include "transfer/uuid.h"

namespace gw::transfer {
namespace {

std::unique_ptr<TransferSpecStore>& StoreInstance() {
  static std::unique_ptr<TransferSpecStore> store;
  return store;
}

}  // namespace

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

void InitTransferSpecStore() {
  log::Info("Initializing TransferSpec Store");
  StoreInstance() = std::make_unique<TransferSpecStore>();
}

TransferSpecStore& Store() {
  // Start-up creates the store before any request thread exists; the lazy
  // creation only serves code (and tests) that run without the start-up.
  static std::once_flag created;
  std::call_once(created, [] {
    if (!StoreInstance()) StoreInstance() = std::make_unique<TransferSpecStore>();
  });
  return *StoreInstance();
}

std::string TransferService::SaveTransferSpec(TransferSpec spec) const {
  spec.ID = NewUUID();
  std::string id = spec.ID;
  Store().SaveTransferSpec(spec);
  return id;
}

std::optional<TransferSpec> TransferService::GetTransferSpec(const std::string& id) const {
  return Store().GetTransferSpec(id);
}

bool TransferService::RemoveTransferSpec(const std::string& id) const {
  return Store().RemoveTransferSpec(id);
}

}  // namespace gw::transfer
