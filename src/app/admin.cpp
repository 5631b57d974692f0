/*
 * Serves the metrics and probe endpoints as coroutines on the caller's event loop. ServeAdmin
 * opens the listening socket before it returns, so an unusable address surfaces at once as an
 * exception, then spawns Accept, which spawns one Answer per connection. Answer reads a single
 * request, replies and closes. They share one constant AdminSources through a shared_ptr, but the
 * store and slots in it are references that the caller keeps alive.
 */
#include "app/admin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "sockets/accept_backoff.h"

namespace gw::app {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

constexpr std::chrono::seconds kRequestTimeout{10};

// The reference stays valid across the wait because Answer, which awaits this, holds a shared_ptr
// to the object. The slot figures are read after the store has replied, so the values need not
// belong to the same instant.
net::awaitable<std::string> RenderMetrics(const AdminSources& admin) {
  metrics::Snapshot snapshot;
  snapshot.store_entries = co_await admin.store.Size();
  snapshot.store_entries_max = admin.store_entries_max;
  snapshot.transfer_slots = admin.slots.Limit();
  snapshot.transfer_slots_in_use = admin.slots.InUse();
  co_return metrics::Render(snapshot);
}

// Loopback only, an IPv4 address mapped into IPv6 included.
bool IsLoopback(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

net::awaitable<void> Answer(tcp::socket socket, std::shared_ptr<const AdminSources> admin) {
  beast::tcp_stream stream(std::move(socket));
  // Set once, so reading the request and writing the response share these ten seconds; a client
  // that stalls cannot hold the connection longer.
  stream.expires_after(kRequestTimeout);
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> request;
  co_await bhttp::async_read(stream, buffer, request, net::use_awaitable);

  bhttp::response<bhttp::string_body> response;
  response.version(request.version());
  response.keep_alive(false);
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  std::string_view target = request.target();
  // The query is cut off before the comparison, so "/metrics?x=1" is still "/metrics"; without a
  // "?" the whole target stays.
  target = target.substr(0, target.find('?'));
  // The method is checked before the target, so a POST gets 405 even for an unknown path.
  if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head) {
    response.result(bhttp::status::method_not_allowed);
    response.set(bhttp::field::allow, "GET, HEAD");
    response.body() = "method not allowed\n";
  } else if (target == "/metrics") {
    response.result(bhttp::status::ok);
    response.set(bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.body() = co_await RenderMetrics(*admin);
  } else if (target == "/healthz") {
    response.result(bhttp::status::ok);
    response.body() = "ok\n";
  } else if (target == "/readyz") {
    // While the API listeners do not serve, the store is not asked at all.
    const bool ready = admin->serving() && co_await admin->store.Ready();
    response.result(ready ? bhttp::status::ok : bhttp::status::service_unavailable);
    response.body() = ready ? "ready\n" : "not ready\n";
  } else {
    response.result(bhttp::status::not_found);
    response.body() = "not found\n";
  }
  // Sets Content-Length from the body, so it must run before the HEAD case empties that body.
  response.prepare_payload();
  // HEAD: the length of the body it would get, no body.
  if (request.method() == bhttp::verb::head) response.body().clear();
  co_await bhttp::async_write(stream, response, net::use_awaitable);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> Accept(tcp::acceptor acceptor, std::shared_ptr<const AdminSources> admin,
                            std::string url) {
  net::steady_timer pause(acceptor.get_executor());
  sockets::AcceptBackoff backoff;
  for (;;) {
    // The error arrives as a value instead of an exception, which would end the loop and with it
    // the listener.
    auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) {
      // A shortage of descriptors is said once as it begins; a failure that
      // concerns one connection each time.
      const bool shortage = sockets::ResourceShortage(ec.value());
      pause.expires_after(backoff.Next(shortage));
      if (shortage && backoff.began()) {
        log::Warn(sockets::BackoffBeganText(url, ec.message()));
      } else if (!shortage) {
        log::Warn(Format("Admin listener cannot accept: %v", ec.message()));
      }
      // Waiting before the retry keeps a lasting failure from spinning the event loop.
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    if (auto episode = backoff.Reset()) log::Info(sockets::BackoffEndedText(url, *episode));
    // Spawned rather than awaited, so a slow client does not hold up the next accept. An exception
    // from Answer, such as a timeout or a dropped connection, ends here and concerns that
    // connection alone.
    net::co_spawn(acceptor.get_executor(), Answer(std::move(socket), admin), [](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log::Debug(Format("Admin request not answered: %v", e.what()));
      } catch (...) {
      }
    });
  }
}

}  // namespace

void ServeAdmin(net::io_context& io, const config::HostPort& address, AdminSources sources) {
  // Holds the configured port for the failure message and is rebuilt with the bound port after
  // listening: a configured port 0 is logged as the one the system picked.
  std::string where = base::JoinHostPort(address.host, address.port);
  tcp::acceptor acceptor(io);
  try {
    // make_address takes only a literal IP address; a host name throws and becomes the fatal error
    // below.
    const tcp::endpoint endpoint(net::ip::make_address(address.host), address.port);
    acceptor.open(endpoint.protocol());
    // Lets a restarted gateway bind while connections of the previous run linger in TIME_WAIT. It
    // must be set before bind.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    where = base::JoinHostPort(address.host, acceptor.local_endpoint().port());
  } catch (const boost::system::system_error& e) {
    throw log::FatalError(
        Format("Admin listener cannot listen on %v. Error Message (%v). Program Exit.", where, e.code().message()));
  }
  // Only a warning: the listener is served all the same.
  if (!IsLoopback(acceptor.local_endpoint().address())) {
    log::Warn(Format("Admin listener at %v is not on a loopback address: whoever reaches it reads the metrics "
                     "and probes. Keep it on a private network (serverconfig.admin_address).",
                     where));
  }
  log::Info(Format("Admin listener serving /metrics, /healthz and /readyz at http://%v", where));
  auto admin = std::make_shared<const AdminSources>(std::move(sources));
  net::co_spawn(io, Accept(std::move(acceptor), std::move(admin), "http://" + where),
                [](std::exception_ptr failure) {
    // If the accept loop ends by an exception, the process goes on without this listener.
    if (failure) log::Error("Admin listener stopped");
  });
}

}  // namespace gw::app
