/*
 * Keeps submitted specs in memory under their ids until they are removed or expire. The store
 * pairs a lookup map with an index ordered by expiry and a running byte total; the three change
 * together under one mutex. Saving and the size queries first drop what has expired, while reads
 * only treat it as absent. TransferService sits on top, drawing ids and turning a refused save
 * into an exception.
 */
#include "transfer/transfer_service.h"

#include "base/format.h"
#include "log/logger.h"
#include "transfer/uuid.h"

namespace gw::transfer {
namespace {

constexpr const char* kSpecStoreFullMessage =
    "Too many transfer specs are waiting to be downloaded. Try again later.";

}  // namespace

// Applies to later saves only: entries already held keep the expiry they were stored with, and
// lower bounds evict nothing.
void TransferSpecStore::SetLimits(std::chrono::seconds expiry, std::size_t max_entries, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  expiry_ = expiry;
  max_entries_ = max_entries;
  max_bytes_ = max_bytes;
}

void TransferSpecStore::SetClockForTesting(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

// Call with the lock held and a valid iterator. The lookup entry goes last, since it holds the
// index iterator and byte count the other two steps read.
void TransferSpecStore::Erase(std::unordered_map<std::string, Entry>::iterator it) {
  expiries_.erase(it->second.expiry);
  bytes_ -= it->second.bytes;
  transferSpecLookup.erase(it);
}

void TransferSpecStore::DropExpired(Clock::time_point now) {
  // The index is sorted, so the loop stops at the first unexpired entry. An expiry equal to `now`
  // counts as passed.
  while (!expiries_.empty() && expiries_.begin()->first <= now) {
    Erase(transferSpecLookup.find(expiries_.begin()->second));
  }
}

TransferSpecStore::SaveResult TransferSpecStore::SaveTransferSpec(const TransferSpec& spec) {
  // Outside the lock: a walk over the whole spec.
  const std::size_t bytes = HeldBytes(spec);
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Now();
  DropExpired(now);
  auto it = transferSpecLookup.find(spec.ID);
  // An entry this spec replaces leaves room for it.
  const std::size_t replaced = it != transferSpecLookup.end() ? it->second.bytes : 0;
  // A replacement adds no entry, so it is let through even at the bound.
  if (it == transferSpecLookup.end() && transferSpecLookup.size() >= max_entries_) {
    return SaveResult::kEntriesBound;
  }
  // Testing `bytes` first keeps the right-hand subtraction from wrapping below zero. With a bound
  // of 100, 90 held and 30 replaced, a spec of 40 fits (60 > 60 is false) and one of 41 does not.
  if (bytes > max_bytes_ || bytes_ - replaced > max_bytes_ - bytes) return SaveResult::kBytesBound;
  // Only after both checks, so a refused save leaves the old entry in place.
  if (it != transferSpecLookup.end()) Erase(it);
  auto expiry = expiries_.emplace(now + expiry_, spec.ID);
  transferSpecLookup.emplace(spec.ID, Entry{spec, expiry, bytes});
  bytes_ += bytes;
  return SaveResult::kSaved;
}

std::optional<TransferSpec> TransferSpecStore::GetTransferSpec(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = transferSpecLookup.find(id);
  // Being const, this cannot drop the expired entry; a later save, size query or removal does.
  if (it == transferSpecLookup.end() || it->second.expiry->first <= Now()) return std::nullopt;
  return it->second.spec;
}

bool TransferSpecStore::RemoveTransferSpec(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = transferSpecLookup.find(id);
  if (it == transferSpecLookup.end()) return false;
  // Read before Erase, which invalidates `it`. An expired entry is removed too but reported as
  // false.
  const bool live = it->second.expiry->first > Now();
  Erase(it);
  return live;
}

void TransferSpecStore::Clear() {
  std::lock_guard lock(mutex_);
  transferSpecLookup.clear();
  expiries_.clear();
  bytes_ = 0;
}

std::size_t TransferSpecStore::Size() {
  std::lock_guard lock(mutex_);
  DropExpired(Now());
  return transferSpecLookup.size();
}

std::size_t TransferSpecStore::Bytes() {
  std::lock_guard lock(mutex_);
  DropExpired(Now());
  return bytes_;
}

void InitTransferSpecStore(TransferSpecStore& store) {
  log::Info("Initializing TransferSpec Store");
  store.Clear();
}

std::string TransferService::SaveTransferSpec(TransferSpec spec) const {
  // Overwrites any id the caller put in the spec.
  spec.ID = NewUUID();
  std::string id = spec.ID;
  switch (store_.SaveTransferSpec(spec)) {
    case TransferSpecStore::SaveResult::kSaved:
      break;
    case TransferSpecStore::SaveResult::kEntriesBound:
      throw SpecStoreUnavailable(kSpecStoreFullMessage,
                                 "the in-memory transfer spec store holds its bound of entries",
                                 SpecStoreUnavailable::Reason::kFull);
    case TransferSpecStore::SaveResult::kBytesBound:
      // Answered as a full store is: the client learns no more than that.
      throw SpecStoreUnavailable(
          kSpecStoreFullMessage,
          Format("the in-memory transfer spec store holds its bound of bytes (the spec holds %v)",
                 HeldBytes(spec)),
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
