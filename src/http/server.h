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

// A queue that carries no values and is only ever closed, once; any number of
// threads may wait for the closing.
class ClosableSignal {
 public:
  void Close();
  void Wait();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class Server {
 public:
  using Duration = std::chrono::nanoseconds;

  // NewServer: zero settings; the option parser fills them. Listeners,
  // connections, timers and signals run on `io`, which the caller runs on a
  // pool of threads for the life of the server.
  explicit Server(boost::asio::io_context& io);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings (see the option table of the command line).
  std::vector<std::string> EnabledListeners;
  Duration CleanupTimeout{0};
  Duration GracefulTimeout{0};
  uint64_t MaxHeaderSize = 0;
  std::string SocketPath;
  std::string Host;
  int64_t Port = 0;
  int64_t ListenLimit = 0;
  Duration KeepAlive{0};
  Duration ReadTimeout{0};
  Duration WriteTimeout{0};
  std::string TLSHost;
  int64_t TLSPort = 0;
  std::string TLSCertificate;
  std::string TLSCertificateKey;
  std::string TLSCACertificate;
  int64_t TLSListenLimit = 0;
  Duration TLSKeepAlive{0};
  Duration TLSReadTimeout{0};
  Duration TLSWriteTimeout{0};

  // The request pipeline.
  Handler handler;
  // The API object's print function; when set, Logf writes through it,
  // otherwise through the plain line logger.
  std::function<void(std::string_view)> Logger;
  // The API object's shutdown hooks (called from the shutdown task).
  std::function<void()> PreServerShutdown;
  std::function<void()> ServerShutdown;
  // Installs the configured certificate pair into the TLS configuration
  // (`configureTLS`); the default loads serverconfig.cert/serverconfig.key
  // and ends the process with the fatal line when the pair does not load.
  std::function<void(boost::asio::ssl::context&)> ConfigureTLS;

  // Opens the enabled listeners and reads their addresses back into
  // Host/Port and TLSHost/TLSPort. Does nothing once it has succeeded.
  // Throws std::runtime_error with the failure's text.
  void Listen();
  // Opens the listeners if needed, serves, and returns once every serving
  // task and the shutdown task have ended. Throws std::runtime_error for
  // failures before serving starts. Blocks the calling thread, which must not
  // be one that runs `io`.
  void Serve();
  // Requests the graceful shutdown. Idempotent, thread-safe, never fails.
  void Shutdown();

  void Logf(std::string_view line) const;
  [[noreturn]] void Fatalf(std::string_view line) const;
  template <typename... Args>
  void Logf(std::string_view format, const Args&... args) const {
    Logf(std::string_view(gw::Format(format, args...)));
  }

  bool hasScheme(std::string_view name) const;
  bool shutting_down() const { return shuttingDown.load() != 0; }

  // The listeners' addresses as "host:port" ("[::1]:port" for IPv6).
  std::string HttpAddress() const;
  std::string HttpsAddress() const;

 private:
  void StartServing(ListenerServer& server);
  void TaskEnded();

  boost::asio::io_context& io_;
  std::unique_ptr<ListenerServer> httpServerL;
  std::unique_ptr<ListenerServer> httpsServerL;
  bool hasListeners = false;
  ClosableSignal shutdown;
  std::atomic<int32_t> shuttingDown{0};
  bool interrupted = false;

  struct SignalWatch;
  std::shared_ptr<SignalWatch> signals_;
  std::mutex end_mu_;
  std::condition_variable end_cv_;
  int running_tasks_ = 0;
};

// The Go-like text of a listen failure, e.g.
// "listen tcp 127.0.0.1:80: bind: permission denied".
std::string ListenErrorText(std::string_view address, std::string_view op, int err);

}  // namespace gw::http
