// The in-memory store of submitted download specs (id -> spec) and the
// service through which handlers use it. The entry point owns the one store
// of the process and hands it to the handlers; every operation holds its
// single lock for the operation only, and specs go in and come out as copies.
// A spec that is never fetched leaves after the expiry, and the store holds at
// most a bounded number of them and of bytes (HeldBytes), so that submissions
// nobody fetches cannot grow the gateway's memory without end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "transfer/tags.h"
#include "transfer/transfer_spec.h"

namespace gw::transfer {

// A store that cannot take or give a spec now (full, or a shared store out
// of reach): the request is answered 503 with what() and may be retried.
class SpecStoreUnavailable : public std::runtime_error {
 public:
  // Which of the store's limits refused: the operators' metrics count the
  // refusals by it.
  enum class Reason {
    kUnreachable,  // a shared store did not answer, or answered an error
    kFull,         // the in-memory store holds its bound of specs
  };

  // `message` answers the request; `cause` is for the log.
  SpecStoreUnavailable(const std::string& message, std::string cause, Reason reason = Reason::kUnreachable)
      : std::runtime_error(message), cause_(std::move(cause)), reason_(reason) {}
  const std::string& Cause() const { return cause_; }
  Reason reason() const { return reason_; }

 private:
  std::string cause_;
  Reason reason_;
};

inline constexpr int64_t kDefaultSpecExpirySeconds = 86400;
inline constexpr int64_t kDefaultSpecStoreMaxEntries = 100000;
inline constexpr int64_t kDefaultSpecStoreMaxBytes = 256 << 20;

class TransferSpecStore {
 public:
  using Clock = std::chrono::steady_clock;

  // How long an unfetched spec stays, and how many specs and bytes (the sum
  // of their HeldBytes) the store holds at most.
  void SetLimits(std::chrono::seconds expiry, std::size_t max_entries,
                 std::size_t max_bytes = kDefaultSpecStoreMaxBytes);
  // Tests move time by hand.
  void SetClockForTesting(std::function<Clock::time_point()> now);

  enum class SaveResult { kSaved, kEntriesBound, kBytesBound };
  // Stores a copy under spec.ID, replacing any entry with that id, for the
  // expiry from now. Stores nothing when the store already holds its bound
  // of unexpired specs (kEntriesBound) or when the spec's bytes would take
  // it beyond its bound of bytes (kBytesBound; also a spec that is larger
  // than the bound on its own).
  SaveResult SaveTransferSpec(const TransferSpec& spec);
  // A copy of the stored spec, or nothing (also once it has expired).
  std::optional<TransferSpec> GetTransferSpec(const std::string& id) const;
  // Removes the entry; an unknown id is no error. Returns whether this call
  // removed an unexpired entry (of two concurrent callers, exactly one gets
  // true).
  bool RemoveTransferSpec(const std::string& id);
  // Removes every entry.
  void Clear();
  // Unexpired entries held, and the bytes they hold.
  std::size_t Size();
  std::size_t Bytes();

 private:
  using Expiries = std::multimap<Clock::time_point, std::string>;
  struct Entry {
    TransferSpec spec;
    Expiries::iterator expiry;
    std::size_t bytes;
  };
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  // Drops the entries whose expiry has passed; lock held.
  void DropExpired(Clock::time_point now);
  void Erase(std::unordered_map<std::string, Entry>::iterator it);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> transferSpecLookup;
  // Every entry's expiry, soonest first, so that expired ones leave without
  // a scan of the whole store.
  Expiries expiries_;
  std::chrono::seconds expiry_{kDefaultSpecExpirySeconds};
  std::size_t max_entries_ = kDefaultSpecStoreMaxEntries;
  std::size_t max_bytes_ = kDefaultSpecStoreMaxBytes;
  // The sum of the entries' bytes.
  std::size_t bytes_ = 0;
  std::function<Clock::time_point()> now_;
};

// Readies `store` for the gateway, logging "Initializing TransferSpec Store":
// the start-up routine's first step. Calling it again empties the store.
void InitTransferSpecStore(TransferSpecStore& store);

// Works on the store it is given, which must outlive it.
class TransferService {
 public:
  explicit TransferService(TransferSpecStore& store) : store_(store) {}

  // Draws a fresh id, writes it into spec.ID, stores a copy and returns the
  // id. Throws std::system_error when the random source fails and
  // SpecStoreUnavailable when the store is full (of specs or of bytes).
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
