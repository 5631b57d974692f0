/*
 * Keeps a tally per client, made of reservations plus the ids of stored specs, under one mutex. A
 * reservation taken by TryReserve becomes an id in Submitted or is given back in Cancelled. Each
 * stored id sits in three containers at once, and Forget takes it out of them together, whether it
 * expired or was reported gone. Expired ids are swept lazily, on calls to TryReserve, Waiting or
 * Held.
 */
#include "store/spec_shares.h"

#include "base/assert.h"

namespace gw::store {

void SpecShares::DropIfEmpty(std::unordered_map<std::string, Client>::iterator client) {
  if (client->second.reserved == 0 && client->second.ids.empty()) clients_.erase(client);
}

void SpecShares::Forget(std::unordered_map<std::string, Spec>::iterator spec) {
  auto client = clients_.find(spec->second.client);
  GW_ASSERT(client != clients_.end(), "a counted spec whose client is not counted");
  client->second.ids.erase(spec->first);
  DropIfEmpty(client);
  // specs_ is erased last because `spec` supplies the client, the id and the expiry iterator until
  // then.
  expiries_.erase(spec->second.expiry);
  specs_.erase(spec);
}

void SpecShares::DropExpired(Clock::time_point now) {
  while (!expiries_.empty() && expiries_.begin()->first <= now) Forget(specs_.find(expiries_.begin()->second));
}

bool SpecShares::TryReserve(std::string_view client, Clock::time_point now) {
  if (!bounded()) return true;
  std::lock_guard lock(mutex_);
  DropExpired(now);
  auto [it, added] = clients_.try_emplace(std::string(client));
  Client& held = it->second;
  // Reservations count too, so parallel submissions cannot pass the bound: with limit_ 3, one
  // reserved and two waiting refuse the next. A refusal leaves no empty entry behind, since a
  // client just added holds 0 and limit_ is at least 1 here.
  if (held.reserved + static_cast<int64_t>(held.ids.size()) >= limit_) return false;
  ++held.reserved;
  return true;
}

void SpecShares::Submitted(std::string_view client, const std::string& id, Clock::time_point now) {
  if (!bounded()) return;
  std::lock_guard lock(mutex_);
  // Ids are drawn at random and never repeat; should one, the older entry
  // goes (the store replaced it too).
  if (auto old = specs_.find(id); old != specs_.end()) Forget(old);
  auto it = clients_.find(std::string(client));
  GW_ASSERT(it != clients_.end() && it->second.reserved > 0, "a spec submitted without a reservation");
  --it->second.reserved;
  it->second.ids.insert(id);
  specs_.emplace(id, Spec{std::string(client), expiries_.emplace(now + expiry_, id)});
}

void SpecShares::Cancelled(std::string_view client) {
  if (!bounded()) return;
  std::lock_guard lock(mutex_);
  auto it = clients_.find(std::string(client));
  GW_ASSERT(it != clients_.end() && it->second.reserved > 0, "a reservation cancelled that was never made");
  --it->second.reserved;
  DropIfEmpty(it);
}

void SpecShares::Gone(const std::string& id) {
  if (!bounded()) return;
  std::lock_guard lock(mutex_);
  if (auto spec = specs_.find(id); spec != specs_.end()) Forget(spec);
}

std::vector<std::string> SpecShares::Waiting(std::string_view client, Clock::time_point now) {
  if (!bounded()) return {};
  std::lock_guard lock(mutex_);
  DropExpired(now);
  auto it = clients_.find(std::string(client));
  if (it == clients_.end()) return {};
  return {it->second.ids.begin(), it->second.ids.end()};
}

int64_t SpecShares::Held(std::string_view client, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  DropExpired(now);
  auto it = clients_.find(std::string(client));
  return it == clients_.end() ? 0 : it->second.reserved + static_cast<int64_t>(it->second.ids.size());
}

}  // namespace gw::store
