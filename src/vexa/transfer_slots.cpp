/*
 * Counts running transfers against a total bound and, if configured, a bound per client.
 * TryAcquireFor takes the client's share first and then a place through TryAcquire, and the
 * resulting slot returns both when destroyed. The total is an atomic counter, so no lock is held
 * here between check and increment.
 */
#include "vexa/transfer_slots.h"

#include "base/assert.h"
#include "base/format.h"
#include "metrics/metrics.h"

namespace gw::vexa {

TransferSlots::TransferSlots(int64_t limit, int64_t per_client) : limit_(limit), per_client_(per_client) {
  // A bound of 0 would refuse every transfer: start-up derives at least 1.
  GW_ASSERT(limit > 0, "the bound on concurrent transfers must be positive");
}

std::optional<TransferSlot> TransferSlots::TryAcquire() {
  int64_t used = in_use_.load();
  do {
    if (used >= limit_) {
      metrics::CountRefusal("transfer_bound");
      // A failed exchange reloads `used`, so the bound is checked again before each retry.
      return std::nullopt;
    }
  } while (!in_use_.compare_exchange_weak(used, used + 1));
  return TransferSlot(this);
}

TransferSlots::Grant TransferSlots::TryAcquireFor(std::string_view client) {
  Grant grant;
  // The client's share first: a client at its share is refused for that,
  // whether or not places are left for others.
  if (!per_client_.TryTake(client)) {
    metrics::CountRefusal("client_transfer_bound");
    grant.refusal.emplace(ClientBusyError());
    return grant;
  }
  std::optional<TransferSlot> slot = TryAcquire();
  if (!slot) {
    // No slot exists yet to return the share, so it is given back by hand.
    per_client_.Give(client);
    grant.refusal.emplace(BusyError());
    return grant;
  }
  // Recorded only with a share in force; otherwise the destructor skips the per-client count.
  if (per_client_.bounded()) slot->client_.emplace(client);
  // Moving clears the local slot's owner, so its destruction releases nothing.
  grant.slot.emplace(std::move(*slot));
  return grant;
}

transfer::ServiceError TransferSlots::BusyError() const {
  transfer::ServiceError error(
      Format("all %v places for concurrent transfers are taken", limit_),
      Format("Too many transfers at once: the gateway runs at most %v "
             "(transferconfig.max_concurrent_transfers); try again later",
             limit_));
  error.HTTPStatusCode(503);
  return error;
}

transfer::ServiceError TransferSlots::ClientBusyError() const {
  transfer::ServiceError error(
      Format("the client holds its %v places for concurrent transfers", per_client_.limit()),
      Format("Too many transfers at once from this client: the gateway runs at most %v for one client "
             "address (transferconfig.max_transfers_per_client); try again later",
             per_client_.limit()));
  error.HTTPStatusCode(503);
  return error;
}

TransferSlot::~TransferSlot() {
  // A moved-from slot has no owner and gives nothing back.
  if (!owner_) return;
  if (client_) owner_->per_client_.Give(*client_);
  owner_->released_.fetch_add(1);
  const int64_t before = owner_->in_use_.fetch_sub(1);
  GW_ASSERT(before > 0, "a transfer place given back that was never taken");
}

}  // namespace gw::vexa
