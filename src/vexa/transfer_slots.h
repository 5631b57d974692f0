// The pool of places for transfer children that may run at once, with an
// optional share per client address; a place is held until the child is
// reaped.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/client_counts.h"
#include "transfer/service_error.h"

namespace gw::vexa {

class TransferSlots;

// One of the places of a TransferSlots pool. Taken before a child is started
// and held by the transfer until its child has been reaped, so that the count
// covers every child alive; the place is given back when the slot is
// destroyed.
class TransferSlot {
 public:
  TransferSlot(TransferSlot&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), client_(std::move(other.client_)) {}
  TransferSlot& operator=(TransferSlot&&) = delete;
  ~TransferSlot();

 private:
  friend class TransferSlots;
  explicit TransferSlot(TransferSlots* owner) : owner_(owner) {}
  TransferSlots* owner_;
  std::optional<std::string> client_;  // counted in the owner's per-client share
};

// The places for transfer children that may run at once
// (config::MaxConcurrentTransfers), and optionally the share of them one
// client address may hold (config::ClientShareConfig). Must outlive every
// slot it hands out.
class TransferSlots {
 public:
  // `per_client` 0: no share per client.
  explicit TransferSlots(int64_t limit, int64_t per_client = 0);
  TransferSlots(const TransferSlots&) = delete;
  TransferSlots& operator=(const TransferSlots&) = delete;

  // A place, or nothing when every place is taken: then the caller refuses
  // its transfer (BusyError), and the refusal is counted here for the
  // operators' metrics (reason transfer_bound), whichever endpoint asked.
  std::optional<TransferSlot> TryAcquire();
  // A place for a transfer of `client` (the client's address), or the
  // failure that refuses it: the client holds its share already
  // (ClientBusyError, counted as client_transfer_bound) or every place is
  // taken (BusyError, counted as transfer_bound).
  struct Grant {
    std::optional<TransferSlot> slot;
    std::optional<transfer::ServiceError> refusal;  // set when there is no slot
  };
  Grant TryAcquireFor(std::string_view client);
  // The failure of a transfer that found no place: status 503, the bound
  // and its key in the message.
  transfer::ServiceError BusyError() const;
  // The failure of a transfer of a client that holds its share: status
  // 503, the share and its key in the message.
  transfer::ServiceError ClientBusyError() const;
  // Places held now, and the bound.
  int64_t InUse() const { return in_use_.load(); }
  int64_t Limit() const { return limit_; }
  // Places given back since the start.
  uint64_t Released() const { return released_.load(); }

 private:
  friend class TransferSlot;
  const int64_t limit_;
  base::ClientCounts per_client_;
  std::atomic<int64_t> in_use_{0};
  std::atomic<uint64_t> released_{0};
};

}  // namespace gw::vexa
