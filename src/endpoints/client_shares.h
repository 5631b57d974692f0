// Fair shares per client address: who the client of a request is (the peer,
// or the client a trusted proxy forwarded), the request rate each client
// address may use, and the specs it may have waiting. The transfers each
// client may run at once are bounded where the transfer places are
// (vexa::TransferSlots::TryAcquireFor). Everything is off by default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/client_address.h"
#include "base/client_rate.h"
#include "base/node_allowlist.h"
#include "config/configuration.h"
#include "store/spec_shares.h"
#include "store/spec_store.h"
#include "web/handler.h"

namespace gw::endpoints {

struct ClientShares {
  // From the configuration, checked at start-up (config::TrustedProxies).
  ClientShares(const config::ClientShareConfig& config, base::HostAllowlist trusted_proxies,
               std::chrono::seconds spec_expiry);
  // Nothing trusted, nothing bounded.
  ClientShares() : ClientShares(config::ClientShareConfig{}, {}, std::chrono::seconds(86400)) {}

  base::HostAllowlist trusted_proxies;
  base::ForwardingHeader header = base::ForwardingHeader::kXForwardedFor;
  std::optional<base::ClientRate> rate;  // nothing: no rate
  store::SpecShares specs;
};

// The client of `request`: its `client` as the pipeline set it, else the
// peer's address.
std::string_view ClientOf(const http::Request& request);

// The operations behind the client shares: each request gets its client
// address (http::Request::client), then takes a token of its client's
// bucket when a rate is configured. A request with none left is answered
// 429 with Retry-After (seconds until a token) and the error body
// {"code":429,"message":...}, counted as the refusal client_rate, and goes
// no further.
http::Handler ClientShareLayer(ClientShares& shares, http::Handler next);

// Counts a spec `client` is about to submit, against its share: true when
// it may. At the bound, the client's counted specs are first checked
// against `store`, and those it no longer holds (fetched through another
// gateway sharing the store) leave the count. A refusal is counted as
// client_spec_bound. Throws transfer::SpecStoreUnavailable when the store
// cannot be asked.
boost::asio::awaitable<bool> ReserveSpecShare(ClientShares& shares, store::SpecStore& store,
                                              std::string_view client);
// The refusal of a submission beyond the share, for the answer (503).
std::string SpecShareRefusal(const ClientShares& shares);

}  // namespace gw::endpoints
