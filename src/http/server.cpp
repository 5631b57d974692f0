#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/assert.h"
#include "base/text.h"
#include "http/connection_context.h"
#include "http/http1_connection.h"
#include "http/http2_connection.h"
#include "http/plain_logger.h"
#include "http/tls_config.h"
#include "http/watchdog.h"
#include "log/logger.h"
#include "sockets/accept_backoff.h"

namespace gw::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

bool TemporaryAcceptError(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

void SetKeepAlive(tcp::socket& socket, std::chrono::nanoseconds period) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (period.count() <= 0) return;
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  int seconds = static_cast<int>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

Endpoint ToEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return Endpoint{addr.to_string(), ep.port()};
}

// Opens a listening socket on host:port (host empty: every interface).
tcp::acceptor OpenListener(net::io_context& io, const std::string& host, int64_t port) {
  const std::string address = base::JoinHostPort(host, port);
  if (port < 0 || port > 65535) {
    throw std::runtime_error("listen tcp " + address + ": address " + std::to_string(port) +
                             ": invalid port");
  }
  tcp::endpoint endpoint;
  error_code ec;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  } else if (auto ip = net::ip::make_address(host, ec); !ec) {
    endpoint = tcp::endpoint(ip, static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) {
      throw std::runtime_error("listen tcp: lookup " + host + ": " +
                               (ec ? ec.message() : std::string("no such host")));
    }
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }
  tcp::acceptor acceptor(net::make_strand(io));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    if (host.empty()) acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) throw std::runtime_error(ListenErrorText(address, "bind", ec.value()));
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error(ListenErrorText(address, "listen", ec.value()));
    return acceptor;
  }
  throw std::runtime_error(ListenErrorText(address, "socket", ec.value()));
}

}  // namespace

std::string ListenErrorText(std::string_view address, std::string_view op, int err) {
  return "listen tcp " + std::string(address) + ": " + std::string(op) + ": " + ErrnoText(err);
}

// One HTTP server over one listener: its accept loop (the serving task), the
// connection limiter, its connections' settings and in-flight accounting.
class ListenerServer {
 public:
  ListenerServer(net::io_context& io, std::vector<net::io_context*> loops, std::string scheme,
                 tcp::acceptor acceptor)
      : io_(io), loops_(std::move(loops)), scheme_(std::move(scheme)), acceptor_(std::move(acceptor)),
        limit_(std::make_shared<Limit>(acceptor_.get_executor())),
        tracker_(ConnectionTracker::Create()) {
    auto ep = acceptor_.local_endpoint();
    host_ = ep.address().to_string();
    port_ = ep.port();
  }

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  std::string address() const { return base::JoinHostPort(host_, port_); }
  std::string url() const { return scheme_ + "://" + address(); }
  const std::string& scheme() const { return scheme_; }

  void Configure(std::shared_ptr<const Handler> handler, ConnectionLimits limits, int64_t listen_limit,
                 std::chrono::nanoseconds tcp_keep_alive, std::shared_ptr<net::ssl::context> tls) {
    handler_ = std::move(handler);
    limits_ = limits;
    limit_->max = listen_limit;
    tcp_keep_alive_ = tcp_keep_alive;
    tls_.store(std::move(tls));
  }

  // The TLS configuration of the connections accepted from now on; each
  // connection holds the one it began with to its end.
  void ReplaceTls(std::shared_ptr<net::ssl::context> tls) { tls_.store(std::move(tls)); }

  // Serves until the listener is closed. Returns an empty text when it was
  // closed by the shutdown, else the failure.
  // Connections taken at once when several wait.
  static constexpr int kAcceptBatch = 64;

  net::awaitable<std::string> AcceptLoop() {
    sockets::AcceptBackoff backoff;
    for (;;) {
      while (limit_->max > 0 && limit_->open.load() >= limit_->max && !closed_) {
        limit_->wake.expires_at(net::steady_timer::time_point::max());
        co_await limit_->wake.async_wait(kNoThrow);
      }
      if (closed_) co_return std::string();
      tcp::socket socket(net::make_strand(NextLoop()));
      auto [ec] = co_await acceptor_.async_accept(socket, kNoThrow);
      if (closed_) co_return std::string();
      if (ec) {
        if (TemporaryAcceptError(ec)) {
          const auto pause = backoff.Next(sockets::ResourceShortage(ec.value()));
          // Connections wait in the backlog meanwhile: said once per episode.
          if (backoff.began()) log::Warn(sockets::BackoffBeganText(url(), ec.message()));
          net::steady_timer t(acceptor_.get_executor(), pause);
          co_await t.async_wait(kNoThrow);
          continue;
        }
        co_return "accept tcp " + address() + ": " + ec.message();
      }
      if (auto episode = backoff.Reset()) log::Info(sockets::BackoffEndedText(url(), *episode));
      Admit(std::move(socket));
      // The connections already waiting are taken now, up to a batch: one
      // accept per turn of the loop would leave each of them a whole turn
      // longer in the backlog, and behind busy transfers a turn is long.
      // A failure here is left to the awaited accept, which reports it.
      for (int i = 1; i < kAcceptBatch && !closed_ && (limit_->max == 0 || limit_->open.load() < limit_->max);
           ++i) {
        tcp::socket next(net::make_strand(NextLoop()));
        error_code more;
        if (!acceptor_.non_blocking()) acceptor_.non_blocking(true, more);
        if (!more) acceptor_.accept(next, more);
        if (more) break;
        Admit(std::move(next));
      }
    }
  }

  // Serves an accepted connection on its own loop, counted against the
  // listener's limit while it lives.
  void Admit(tcp::socket socket) {
    SetKeepAlive(socket, tcp_keep_alive_);
    limit_->open.fetch_add(1);
    std::shared_ptr<void> slot(nullptr, [limit = limit_](void*) {
      limit->open.fetch_sub(1);
      net::post(limit->wake.get_executor(), [limit] { limit->wake.cancel(); });
    });
    auto executor = socket.get_executor();
    net::co_spawn(executor, ServeConnection(std::move(socket), std::move(slot)), net::detached);
  }

  // Stops accepting and tells every connection that shutdown has begun.
  void BeginShutdown() {
    net::post(acceptor_.get_executor(), [this] {
      closed_ = true;
      error_code ignored;
      acceptor_.close(ignored);
      limit_->wake.cancel();
    });
    tracker_->BeginShutdown();
  }

  // Waits on the caller's strand until no connection is held or `deadline`
  // passes; true when drained.
  net::awaitable<bool> AwaitDrained(std::chrono::steady_clock::time_point deadline) {
    auto wake = std::make_shared<net::steady_timer>(co_await net::this_coro::executor, deadline);
    // The news comes from any thread; the strand orders it with the checks
    // below, so that it cannot fall between a check and the wait.
    tracker_->OnDrained([wake] { net::post(wake->get_executor(), [wake] { wake->cancel(); }); });
    while (tracker_->size() > 0 && std::chrono::steady_clock::now() < deadline) {
      co_await wake->async_wait(kNoThrow);
    }
    tracker_->OnDrained(nullptr);
    co_return tracker_->size() == 0;
  }

 private:
  struct Limit {
    explicit Limit(net::any_io_executor ex) : wake(std::move(ex)) {}
    std::atomic<int64_t> open{0};
    int64_t max = 0;
    net::steady_timer wake;  // on the acceptor's strand
  };

  net::awaitable<void> ServeConnection(tcp::socket socket, std::shared_ptr<void> slot) {
    try {
      error_code ec;
      auto remote = socket.remote_endpoint(ec);
      if (ec) co_return;
      auto local = socket.local_endpoint(ec);
      // Held for the connection's life: a reload may replace tls_ meanwhile.
      const std::shared_ptr<net::ssl::context> tls = tls_.load();
      ConnectionContext ctx{handler_, limits_, ToEndpoint(remote), ToEndpoint(local), tls != nullptr,
                            tracker_->Register()};
      if (!tls) {
        co_await ServeHttp1(std::move(socket), std::move(ctx), std::move(slot));
        co_return;
      }
      TlsStream stream(std::move(socket), *tls);
      auto executor = co_await net::this_coro::executor;
      // The handshake is bounded by the read timeout and cut short by shutdown.
      auto dog = Watchdog::Start(executor, stream.next_layer());
      dog->ExpireAfter(limits_.read_timeout);
      std::weak_ptr<Watchdog> weak = dog;
      ctx.lease.OnShutdown([weak, executor] {
        net::post(executor, [weak] {
          if (auto d = weak.lock()) d->ExpireAt(Watchdog::Clock::now());
        });
      });
      auto [hs] = co_await stream.async_handshake(net::ssl::stream_base::server, kNoThrow);
      dog->Stop();
      ctx.lease.OnShutdown(nullptr);
      if (hs) {
        log::Debug(gw::Format("TLS handshake error from %v: %v", base::JoinHostPort(ctx.remote.address, ctx.remote.port),
                              hs.message()));
        co_return;
      }
      if (SelectedProtocol(stream.native_handle()) == "h2" && Http2Enabled()) {
        co_await ServeHttp2(std::move(stream), std::move(ctx));
      } else {
        co_await ServeHttp1(std::move(stream), std::move(ctx), std::move(slot));
      }
    } catch (const std::exception& e) {
      log::Error(gw::Format("HTTP connection failed: %v", e.what()));
    } catch (...) {
      log::Error("HTTP connection failed");
    }
  }

  // The loop of the next connection (only the accept loop calls this).
  net::io_context& NextLoop() {
    if (loops_.empty()) return io_;
    next_loop_ = (next_loop_ + 1) % loops_.size();
    return *loops_[next_loop_];
  }

  net::io_context& io_;
  const std::vector<net::io_context*> loops_;
  std::size_t next_loop_ = 0;
  std::string scheme_;
  tcp::acceptor acceptor_;
  std::string host_;
  uint16_t port_ = 0;
  std::shared_ptr<Limit> limit_;
  std::shared_ptr<ConnectionTracker> tracker_;
  std::shared_ptr<const Handler> handler_;
  ConnectionLimits limits_;
  std::chrono::nanoseconds tcp_keep_alive_{0};
  // Read once per accepted connection, replaced by certificate rotation.
  std::atomic<std::shared_ptr<net::ssl::context>> tls_;
  bool closed_ = false;  // on the acceptor's strand
};

namespace {

// The limits of a listener's connections.
ConnectionLimits ListenerLimits(const Server& server, Server::Duration read_timeout,
                                Server::Duration keep_alive) {
  ConnectionLimits limits;
  // Zero takes the usual default of 1 << 20 bytes rather than refusing every request.
  limits.max_header_size = server.options().MaxHeaderSize > 0 ? server.options().MaxHeaderSize : std::size_t{1} << 20;
  limits.read_timeout = read_timeout;
  limits.idle_timeout = server.options().CleanupTimeout.count() > 0 ? server.options().CleanupTimeout : Server::Duration(0);
  limits.keep_alive = keep_alive.count() > 0;
  // configureServer: a response may take up to a day to stream, whatever
  // the write-timeout options say.
  limits.write_timeout = std::chrono::hours(24);
  limits.streams_body = server.options().streams_body;
  return limits;
}

}  // namespace

struct Server::SignalWatch {
  explicit SignalWatch(net::io_context& io) : set(io, SIGINT, SIGTERM) {}
  net::signal_set set;
};

// The shutdown task's strand and the timer it sleeps on until a shutdown is
// requested (Shutdown cancels it from any thread, through the strand).
struct Server::ShutdownWatch {
  explicit ShutdownWatch(net::io_context& io)
      : strand(net::make_strand(io)), wake(strand, net::steady_timer::time_point::max()) {}
  net::strand<net::io_context::executor_type> strand;
  net::steady_timer wake;
};

Server::Server(net::io_context& io, ServerOptions options)
    : io_(io), options_(std::move(options)), shutdown_(std::make_shared<ShutdownWatch>(io)) {}

void Server::Configure(ServerOptions options) {
  GW_ASSERT(!hasListeners && !serving_.load(), "the server's options are set before it listens");
  options_ = std::move(options);
}

Server::~Server() = default;

bool Server::hasScheme(std::string_view name) const {
  for (const auto& s : options_.EnabledListeners) {
    if (s == name) return true;
  }
  return false;
}

void Server::Logf(std::string_view line) const {
  if (options_.Logger) {
    options_.Logger(line);
  } else {
    PlainLog(line);
  }
}

std::string Server::HttpAddress() const { return httpServerL ? httpServerL->address() : std::string(); }
std::string Server::HttpsAddress() const { return httpsServerL ? httpsServerL->address() : std::string(); }

void Server::Listen() {
  if (hasListeners) return;
  if (hasScheme("https")) {
    if (options_.TLSHost.empty()) options_.TLSHost = options_.Host;
    if (options_.TLSListenLimit == 0) options_.TLSListenLimit = options_.ListenLimit;
    if (options_.TLSKeepAlive.count() == 0) options_.TLSKeepAlive = options_.KeepAlive;
    if (options_.TLSReadTimeout.count() == 0) options_.TLSReadTimeout = options_.ReadTimeout;
    if (options_.TLSWriteTimeout.count() == 0) options_.TLSWriteTimeout = options_.WriteTimeout;
  }
  if (hasScheme("http")) {
    auto l = std::make_unique<ListenerServer>(io_, options_.ConnectionLoops, "http", OpenListener(io_, options_.Host, options_.Port));
    options_.Host = l->host();
    options_.Port = l->port();
    httpServerL = std::move(l);
  }
  if (hasScheme("https")) {
    auto l = std::make_unique<ListenerServer>(io_, options_.ConnectionLoops, "https", OpenListener(io_, options_.TLSHost, options_.TLSPort));
    options_.TLSHost = l->host();
    options_.TLSPort = l->port();
    httpsServerL = std::move(l);
  }
  hasListeners = true;
}

void Server::Shutdown() {
  int32_t expected = 0;
  if (!shuttingDown.compare_exchange_strong(expected, 1)) return;
  net::post(shutdown_->strand, [watch = shutdown_] { watch->wake.cancel(); });
}

void Server::TaskStarted() {
  std::lock_guard lock(end_mu_);
  ++running_tasks_;
}

void Server::TaskEnded() {
  {
    std::lock_guard lock(end_mu_);
    --running_tasks_;
  }
  end_cv_.notify_all();
}

void Server::StartServing(ListenerServer& server) {
  TaskStarted();
  net::co_spawn(
      io_,
      [this, &server]() -> net::awaitable<void> {
        std::string failure;
        for (;;) {
          // An accept failure is fatal; anything else thrown is logged and
          // the listener serves on after a pause.
          try {
            failure = co_await server.AcceptLoop();
            break;
          } catch (const std::exception& e) {
            log::Error(gw::Format("Serving at %v://%v failed: %v", server.scheme(), server.address(), e.what()));
          } catch (...) {
            log::Error(gw::Format("Serving at %v://%v failed", server.scheme(), server.address()));
          }
          net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(100));
          co_await pause.async_wait(kNoThrow);
        }
        if (!failure.empty()) {
          // Serve reports it to its caller; this task stays counted as running.
          {
            std::lock_guard lock(end_mu_);
            accept_failure_ = failure;
          }
          end_cv_.notify_all();
          co_return;
        }
        Logf("Stopped serving orvane httpgateway at %v://%v", server.scheme(), server.address());
        TaskEnded();
      },
      net::detached);
}

void Server::Serve() {
  if (!hasListeners) Listen();
  WatchSignals();
  auto handler_ptr = std::make_shared<const Handler>(options_.handler);
  std::vector<ListenerServer*> servers;
  if (httpServerL) {
    ServePlain(handler_ptr);
    servers.push_back(httpServerL.get());
  }
  if (httpsServerL) {
    ServeTls(handler_ptr);
    servers.push_back(httpsServerL.get());
  }
  StartShutdownTask(std::move(servers));
  serving_.store(true);
  if (options_.ServingStarted) options_.ServingStarted();
  AwaitTasks();
}

// Interrupt watcher: SIGINT and SIGTERM start the graceful shutdown once;
// later signals are only logged.
void Server::WatchSignals() {
  if (signals_) return;
  signals_ = std::make_shared<SignalWatch>(io_);
  auto watch = signals_;
  net::co_spawn(
      io_,
      [this, watch]() -> net::awaitable<void> {
        for (;;) {
          auto [ec, sig] = co_await watch->set.async_wait(kNoThrow);
          if (ec) co_return;
          try {
            if (interrupted) {
              Logf("Server already shutting down");
            } else {
              interrupted = true;
              Logf("Shutting down... ");
              Shutdown();
            }
          } catch (...) {
            log::Error("Handling a termination signal failed");
          }
        }
      },
      net::detached);
}

void Server::ServePlain(const std::shared_ptr<const Handler>& handler_ptr) {
  httpServerL->Configure(handler_ptr, ListenerLimits(*this, options_.ReadTimeout, options_.KeepAlive), options_.ListenLimit, options_.KeepAlive,
                         nullptr);
  Logf("Serving orvane httpgateway at http://%v", httpServerL->address());
  StartServing(*httpServerL);
}

void Server::ServeTls(const std::shared_ptr<const Handler>& handler_ptr) {
  {
    std::lock_guard lock(tls_mu_);
    std::shared_ptr<net::ssl::context> tls = MakeTlsContext();
    httpsServerL->Configure(handler_ptr, ListenerLimits(*this, options_.TLSReadTimeout, options_.TLSKeepAlive), options_.TLSListenLimit,
                            options_.TLSKeepAlive, tls);
    tls_serving_ = true;
  }
  Logf("Serving orvane httpgateway at https://%v", httpsServerL->address());
  StartServing(*httpsServerL);
}

std::shared_ptr<net::ssl::context> Server::MakeTlsContext() {
  std::shared_ptr<net::ssl::context> tls;
  try {
    tls = MakeServerTlsContext({options_.TLSCertificate, options_.TLSCertificateKey, options_.TLSCACertificate});
  } catch (...) {
    // Serving over plain HTTP may have begun: stop it before failing.
    if (httpServerL) httpServerL->BeginShutdown();
    throw;
  }
  if (options_.ConfigureTLS) {
    options_.ConfigureTLS(*tls);
  } else {
    try {
      LoadKeyPair(*tls, options_.ConfiguredCertificate, options_.ConfiguredCertificateKey);
    } catch (const std::exception& e) {
      if (httpServerL) httpServerL->BeginShutdown();
      throw log::FatalError(gw::Format(
          "Error in loading certificates for server in HTTPS mode.Certificate File %v and Private Key "
          "File %v. Error Message %v",
          options_.ConfiguredCertificate, options_.ConfiguredCertificateKey, e.what()));
    }
  }
  return tls;
}

std::shared_ptr<net::ssl::context> Server::BuildTlsContext(const std::string& certificate,
                                                           const std::string& key) {
  // The --tls-certificate pair was only checked at start and is never
  // served: it is not read again.
  std::shared_ptr<net::ssl::context> tls = MakeServerTlsContext({"", "", options_.TLSCACertificate});
  if (options_.ConfigureTLS) {
    options_.ConfigureTLS(*tls);
  } else {
    LoadKeyPair(*tls, certificate, key);
  }
  return tls;
}

void Server::ReloadTls(const std::string& certificate, const std::string& key) {
  std::lock_guard lock(tls_mu_);
  if (!tls_serving_) return;
  // Built whole before it is published: a pair that does not load leaves
  // the running configuration as it was.
  std::shared_ptr<net::ssl::context> tls = BuildTlsContext(certificate, key);
  httpsServerL->ReplaceTls(std::move(tls));
  options_.ConfiguredCertificate = certificate;
  options_.ConfiguredCertificateKey = key;
}

void Server::StartShutdownTask(std::vector<ListenerServer*> servers) {
  TaskStarted();
  net::co_spawn(
      shutdown_->strand,
      [this, servers = std::move(servers)]() -> net::awaitable<void> {
        auto& wake = shutdown_->wake;
        while (!shutting_down()) co_await wake.async_wait(kNoThrow);
        try {
          auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.GracefulTimeout);
          if (options_.PreServerShutdown) options_.PreServerShutdown();
          for (auto* s : servers) s->BeginShutdown();
          bool all_ok = true;
          for (auto* s : servers) {
            if (!co_await s->AwaitDrained(deadline)) {
              Logf("HTTP server Shutdown: %v", "context deadline exceeded");
              all_ok = false;
              break;
            }
          }
          if (all_ok && options_.ServerShutdown) options_.ServerShutdown();
        } catch (const std::exception& e) {
          log::Error(gw::Format("The graceful shutdown failed: %v", e.what()));
        } catch (...) {
          log::Error("The graceful shutdown failed");
        }
        TaskEnded();
      },
      net::detached);
}

// Serve returns to its caller's thread only once every serving task and the
// shutdown task have ended.
void Server::AwaitTasks() {
  std::unique_lock lock(end_mu_);
  end_cv_.wait(lock, [&] { return running_tasks_ == 0 || !accept_failure_.empty(); });
  if (!accept_failure_.empty()) {
    // The shutdown task waits for a shutdown that will not come: the caller
    // ends the process.
    throw AcceptFailure(accept_failure_);
  }
}

}  // namespace gw::http
