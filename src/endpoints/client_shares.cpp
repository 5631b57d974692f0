/*
 * Limits what one client address may take: requests per second, and transfer specs waiting to be
 * fetched. ClientShareLayer works out the address, stores it in the request and answers a request
 * over the rate itself, without calling the next handler. ReserveSpecShare counts a spec against
 * the client it is given. Both work on a ClientShares object owned elsewhere; the layer keeps a
 * reference, so the object must outlive the handler.
 */
#include "endpoints/client_shares.h"

#include <cmath>

#include "api/errors.h"
#include "base/format.h"
#include "base/text.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace gw::endpoints {

namespace net = boost::asio;

namespace {

// A rate of zero or less turns the limit off. Without a burst the rate is rounded up: 2.5 allows 3
// at once, 0.2 allows 1.
std::optional<base::ClientRate> RateOf(const config::ClientShareConfig& config) {
  if (config.RequestRate <= 0) return std::nullopt;
  const int64_t burst = config.RequestBurst > 0
                            ? config.RequestBurst
                            : std::max<int64_t>(1, static_cast<int64_t>(std::ceil(config.RequestRate)));
  return std::optional<base::ClientRate>(std::in_place, config.RequestRate, burst);
}

}  // namespace

// Any header name other than Forwarded, the empty one included, selects X-Forwarded-For.
ClientShares::ClientShares(const config::ClientShareConfig& config, base::HostAllowlist proxies,
                           std::chrono::seconds spec_expiry)
    : trusted_proxies(std::move(proxies)),
      header(base::EqualsIgnoreCase(config.ForwardedHeader, "Forwarded") ? base::ForwardingHeader::kForwarded
                                                                         : base::ForwardingHeader::kXForwardedFor),
      rate(RateOf(config)),
      specs(config.MaxSpecsPerClient, spec_expiry) {}

// Falls back to the connection's address while request.client is empty, as it is before
// ClientShareLayer has set it. The view points into the request and must not outlive it.
std::string_view ClientOf(const http::Request& request) {
  return request.client.empty() ? std::string_view(request.remote.address) : std::string_view(request.client);
}

http::Handler ClientShareLayer(ClientShares& shares, http::Handler next) {
  // The coroutine reaches `shares` and `next` through the closure, so the returned handler must
  // stay alive until the awaited call has ended.
  return [&shares, next = std::move(next)](http::Request& request,
                                           http::ResponseWriter& writer) -> net::awaitable<void> {
    const std::string_view name =
        shares.header == base::ForwardingHeader::kForwarded ? "Forwarded" : "X-Forwarded-For";
    // Set even when no rate applies, since ClientOf reads it later.
    request.client = base::ClientAddress(request.remote.address, shares.trusted_proxies, shares.header,
                                         request.headers.GetAll(name));
    if (shares.rate) {
      // Zero lets the request through; any other value is the wait in seconds, sent in the message
      // and in Retry-After.
      if (const int64_t wait = shares.rate->Take(request.client, std::chrono::steady_clock::now())) {
        metrics::CountRefusal("client_rate");
        const api::Error refusal = api::Coded(
            429, Format("Too many requests from this client (%v): the gateway takes %v per second from one "
                        "client address, at most %v at once (serverconfig.client_request_rate, "
                        "serverconfig.client_request_burst); try again in %v seconds",
                        request.client, shares.rate->rate(), shares.rate->burst(), wait));
        // Debug only: a client held back this way may send many, and the
        // metrics count them.
        log::Debug(Format("Request %v %v refused: %v", request.method, request.path, refusal.message));
        // Must precede ServeError, which sends the response.
        writer.headers().Set("Retry-After", std::to_string(wait));
        co_await api::ServeError(request, writer, &refusal);
        co_return;
      }
    }
    co_await next(request, writer);
  };
}

net::awaitable<bool> ReserveSpecShare(ClientShares& shares, store::SpecStore& store, std::string_view client) {
  using Clock = store::SpecShares::Clock;
  // The store is asked only when the client is at its bound, so the usual case costs no lookups.
  if (shares.specs.TryReserve(client, Clock::now())) co_return true;
  for (const std::string& id : shares.specs.Waiting(client, Clock::now())) {
    // Specs the store no longer finds give their places back.
    if (!co_await store.Find(id)) shares.specs.Gone(id);
  }
  // Tried again instead of assumed: the lookups may suspend, and another request of the same
  // client may have taken a freed place meanwhile.
  if (shares.specs.TryReserve(client, Clock::now())) co_return true;
  metrics::CountRefusal("client_spec_bound");
  co_return false;
}

// Only builds the text; the refusal is decided and counted in ReserveSpecShare.
std::string SpecShareRefusal(const ClientShares& shares) {
  return Format("Too many transfer specs waiting from this client: the gateway keeps at most %v unfetched specs "
                "for one client address (transferconfig.max_specs_per_client); try again later",
                shares.specs.limit());
}

}  // namespace gw::endpoints
