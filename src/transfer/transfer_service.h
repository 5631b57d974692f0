// The in-memory store of submitted download specs (id -> spec) and the
// service through which handlers use it. One store per process; every
// operation holds its single lock for the operation only, and specs go in and
// come out as copies.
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

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TransferSpec> transferSpecLookup;
};

// Creates the process-wide store, logging "Initializing TransferSpec Store".
// Called first thing by the start-up routine; calling it again empties it.
void InitTransferSpecStore();
// The process-wide store (created on first use if InitTransferSpecStore has
// not run).
TransferSpecStore& Store();

// Stateless: works on the process-wide store.
class TransferService {
 public:
  // Draws a fresh id, writes it into spec.ID, stores a copy and returns the
  // id. Throws std::system_error when the random source fails.
  std::string SaveTransferSpec(TransferSpec spec) const;
  std::optional<TransferSpec> GetTransferSpec(const std::string& id) const;
  bool RemoveTransferSpec(const std::string& id) const;
  // See tags.h.
  std::optional<std::string> SetTransferTag(TransferSpec& spec,
                                            const TagRequest& request) const {
    return transfer::SetTransferTag(spec, request);
  }
};

}  // namespace gw::transfer
