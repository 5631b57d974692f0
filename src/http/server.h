// The gateway's network side: the server settings (filled by the option
// parser and the configuration), the listener, one HTTP server per open
// listener (HTTP/1.1, and HTTP/2 over TLS), the TLS set-up, the signal
// watcher and the graceful shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "web/handler.h"
#include "base/format.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace gw::http {

class ListenerServer;

// What a Server serves and how: filled by the option parser and app/ before
// the start, then handed to the Server once (Server::Configure).
struct ServerOptions {
  // Listeners and their limits (see the option table of the command line).
  std::vector<std::string> EnabledListeners;
  std::chrono::nanoseconds CleanupTimeout{0};
  std::chrono::nanoseconds GracefulTimeout{0};
  uint64_t MaxHeaderSize = 0;
  std::string SocketPath;
  std::string Host;
  int64_t Port = 0;
  int64_t ListenLimit = 0;
  std::chrono::nanoseconds KeepAlive{0};
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  std::string TLSHost;
  int64_t TLSPort = 0;
  std::string TLSCertificate;
  std::string TLSCertificateKey;
  std::string TLSCACertificate;
  int64_t TLSListenLimit = 0;
  std::chrono::nanoseconds TLSKeepAlive{0};
  std::chrono::nanoseconds TLSReadTimeout{0};
  std::chrono::nanoseconds TLSWriteTimeout{0};

  // The event loops that serve connections, each run by its own thread: an
  // accepted connection is given to the next one in turn and lives on it to
  // its end, so its work never passes between threads. Empty: connections
  // run on `io`.
  std::vector<boost::asio::io_context*> ConnectionLoops;

  // The request pipeline.
  Handler handler;
  // The requests whose body the handler reads as it arrives (HTTP/1.1 and
  // HTTP/2); nullptr: every body is read whole first.
  StreamsBody streams_body = nullptr;
  // The API object's print function; when set, Logf writes through it,
  // otherwise through the plain line logger.
  std::function<void(std::string_view)> Logger;
  // The API object's shutdown hooks (called from the shutdown task, on the
  // event loop: they must not block).
  std::function<void()> PreServerShutdown;
  std::function<void()> ServerShutdown;
  // Installs the configured certificate pair into the TLS configuration
  // (`configureTLS`); the default loads ConfiguredCertificate and
  // ConfiguredCertificateKey (serverconfig.cert/serverconfig.key), and Serve
  // throws log::FatalError with the fatal line when the pair does not load.
  std::function<void(boost::asio::ssl::context&)> ConfigureTLS;
  std::string ConfiguredCertificate;
  std::string ConfiguredCertificateKey;
  // Called once on Serve's thread when every listener accepts, before Serve
  // waits for the end.
  std::function<void()> ServingStarted;

};

class Server {
 public:
  using Duration = std::chrono::nanoseconds;

  // Listeners, connections, timers and signals run on `io`, which the caller
  // runs on a pool of threads for the life of the server.
  explicit Server(boost::asio::io_context& io, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the options; only before Listen and Serve (asserted).
  void Configure(ServerOptions options);
  // The options in force; Listen reads the listeners' addresses back into
  // Host/Port and TLSHost/TLSPort, and ReloadTls the pair into
  // ConfiguredCertificate/ConfiguredCertificateKey. Not thread-safe against
  // ReloadTls.
  const ServerOptions& options() const { return options_; }

  // Opens the enabled listeners and reads their addresses back into
  // Host/Port and TLSHost/TLSPort. Does nothing once it has succeeded.
  // Throws std::runtime_error with the failure's text.
  void Listen();
  // Opens the listeners if needed, serves, and returns once every serving
  // task and the shutdown task have ended. Throws std::runtime_error for
  // failures before serving starts, log::FatalError when the configured
  // certificate pair does not load, and AcceptFailure as soon as a listener
  // stops accepting for good (then serving is not shut down: the caller is
  // expected to end the process). Blocks the calling thread, which must not
  // be one that runs `io`.
  void Serve();
  // Requests the graceful shutdown. Idempotent, thread-safe, never fails.
  void Shutdown();
  // Certificate rotation: builds a TLS configuration as Serve does (the
  // fixed values, the client CA file of --tls-ca read again, then the pair
  // `certificate` and `key` in place of the configured one) and makes it the
  // one that connections accepted from now on get; connections already open
  // keep theirs. Throws std::runtime_error with the reason, changing
  // nothing, when a file does not load. Does nothing without a TLS listener
  // that serves. Thread-safe.
  void ReloadTls(const std::string& certificate, const std::string& key);

  void Logf(std::string_view line) const;
  template <typename... Args>
  void Logf(std::string_view format, const Args&... args) const {
    Logf(std::string_view(gw::Format(format, args...)));
  }

  bool hasScheme(std::string_view name) const;
  bool shutting_down() const { return shuttingDown.load() != 0; }
  // True once Serve has every enabled listener accepting (thread-safe).
  bool serving() const { return serving_.load(); }

  // The listeners' addresses as "host:port" ("[::1]:port" for IPv6).
  std::string HttpAddress() const;
  std::string HttpsAddress() const;

 private:
  // The steps of Serve.
  void WatchSignals();
  void ServePlain(const std::shared_ptr<const Handler>& handler);
  void ServeTls(const std::shared_ptr<const Handler>& handler);
  std::shared_ptr<boost::asio::ssl::context> MakeTlsContext();
  std::shared_ptr<boost::asio::ssl::context> BuildTlsContext(const std::string& certificate,
                                                             const std::string& key);
  void StartServing(ListenerServer& server);
  void StartShutdownTask(std::vector<ListenerServer*> servers);
  void AwaitTasks();
  void TaskStarted();
  void TaskEnded();

  boost::asio::io_context& io_;
  ServerOptions options_;
  std::unique_ptr<ListenerServer> httpServerL;
  std::unique_ptr<ListenerServer> httpsServerL;
  bool hasListeners = false;
  std::atomic<int32_t> shuttingDown{0};
  std::atomic<bool> serving_{false};
  bool interrupted = false;
  // Orders the TLS set-up of Serve with reloads.
  std::mutex tls_mu_;
  bool tls_serving_ = false;  // under tls_mu_

  struct SignalWatch;
  std::shared_ptr<SignalWatch> signals_;
  // Wakes the shutdown task when Shutdown is requested.
  struct ShutdownWatch;
  std::shared_ptr<ShutdownWatch> shutdown_;
  std::mutex end_mu_;
  std::condition_variable end_cv_;
  int running_tasks_ = 0;
  std::string accept_failure_;  // under end_mu_
};

// A listener's accept failed with an error that retrying cannot mend; the
// text is the Go-like "accept tcp <address>: <reason>".
class AcceptFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Go-like text of a listen failure, e.g.
// "listen tcp 127.0.0.1:80: bind: permission denied".
std::string ListenErrorText(std::string_view address, std::string_view op, int err);

}  // namespace gw::http
