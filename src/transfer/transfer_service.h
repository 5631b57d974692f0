// The in-memory store of submitted download specs (id -> spec) and the
// service through which handlers use it. The entry point owns the one store
// of the process and hands it to the handlers; every operation holds its
// single lock for the operation only, and specs go in and come out as copies.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "transfer/tags.h"
#include "transfer/transfer_spec.h"

namespace gw::transfer {

class TransferSpecStore {
 public:
  // Stores a copy under spec.ID, replacing any entry with that id.
  void SaveTransferSpec(const TransferSpec& spec);
  // A copy of the stored spec, or nothing.
  std::optional<TransferSpec> GetTransferSpec(const std::string& id) const;
  // Removes the entry; an unknown id is no error. Returns whether this call
  // removed it (of two concurrent callers, exactly one gets true).
  bool RemoveTransferSpec(const std::string& id);
  // Removes every entry.
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TransferSpec> transferSpecLookup;
};

// Readies `store` for the gateway, logging "Initializing TransferSpec Store":
// the start-up routine's first step. Calling it again empties the store.
void InitTransferSpecStore(TransferSpecStore& store);

// Works on the store it is given, which must outlive it.
class TransferService {
 public:
  explicit TransferService(TransferSpecStore& store) : store_(store) {}

  // Draws a fresh id, writes it into spec.ID, stores a copy and returns the
  // id. Throws std::system_error when the random source fails.
  std::string SaveTransferSpec(TransferSpec spec) const;
  std::optional<TransferSpec> GetTransferSpec(const std::string& id) const;
  bool RemoveTransferSpec(const std::string& id) const;
  // See tags.h.
  std::optional<std::string> SetTransferTag(TransferSpec& spec, const TagRequest& request,
                                            int64_t zip_compression) const {
    return transfer::SetTransferTag(spec, request, zip_compression);
  }

 private:
  TransferSpecStore& store_;
};

}  // namespace gw::transfer
