#include "app/main.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "api/orvane_httpgateway_api.h"
#include "app/options.h"
#include "app/process_id.h"
#include "config/configuration.h"
#include "config/startup.h"
#include "endpoints/configure_api.h"
#include "http/plain_logger.h"
#include "http/server.h"
#include "log/logger.h"
#include "transfer/transfer_service.h"
#include "wisp/wisp_server.h"

namespace gw::app {

namespace net = boost::asio;

namespace {

void WriteStdout(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Reacts to the first SIGINT: announces the shutdown on standard output and
// requests it. The process ends when serving has stopped.
void gracefullShutdown(http::Server& server, net::io_context& io) {
  auto signals = std::make_shared<net::signal_set>(io, SIGINT);
  net::co_spawn(
      io,
      [&server, signals]() -> net::awaitable<void> {
        auto [ec, sig] = co_await signals->async_wait(net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        try {
          WriteStdout("Server is shutting down...");
          server.Shutdown();
          WriteStdout("Shutdown Successful. Http Gateway Program Exit.");
        } catch (...) {
          log::Error("Handling the interrupt failed");
        }
      },
      net::detached);
}

// Runs the event loop until it is stopped. A handler that throws is logged
// and the loop runs on: one failing connection must not end the process.
void RunLoop(net::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::Error(gw::Format("Event loop handler failed: %v", e.what()));
    } catch (...) {
      log::Error("Event loop handler failed");
    }
  }
}

void configureWispManager(net::io_context& io) {
  try {
    wisp::Initialize(io.get_executor());
  } catch (const std::exception& e) {
    http::PlainFatal(e.what());
  }
}

void configureHTTPServer(http::Server& server, api::OrvaneHttpgatewayAPI& api) {
  const auto& sc = config::Config().ServerConfig;
  if (sc.Scheme == "https") {
    server.TLSHost = sc.Host;
    server.TLSPort = sc.Port;
    server.EnabledListeners = {"https"};
  } else if (sc.Scheme == "http") {
    server.Host = sc.Host;
    server.Port = sc.Port;
    server.EnabledListeners = {"http"};
  } else {
    server.Fatalf(gw::Format(
        "Invalid 'Scheme' in GatewayConfig for server configuration. Provided %v, Expected either http|https, "
        "Program Exit.",
        sc.Scheme));
  }
  try {
    server.handler = endpoints::ConfigureAPI(api);
  } catch (const std::exception& e) {
    http::PlainFatal(e.what());
  }
  // From here on the server's lines go to the gateway logger.
  server.Logger = api.Logger ? api.Logger : [](std::string_view line) { log::Info(line); };
  server.PreServerShutdown = api.PreServerShutdown;
  server.ServerShutdown = api.ServerShutdown;
  try {
    server.Serve();
  } catch (const std::exception& e) {
    http::PlainFatal(e.what());
  }
}

int start(int argc, char** argv) {
  const pid_t pid = ::getpid();
  std::optional<api::OrvaneHttpgatewayAPI> api;
  try {
    api.emplace(api::NewOrvaneHttpgatewayAPI(api::ApiDocument()));
  } catch (const std::exception& e) {
    http::PlainFatal(e.what());
  }

  // The event loop lives until the process ends: connections still running
  // after the graceful-shutdown deadline end with the process.
  auto* io = new net::io_context();
  http::Server server(*io);
  gracefullShutdown(server, *io);

  if (auto status = ParseServerOptions(server, argc, argv)) return *status;

  auto work = net::make_work_guard(*io);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([io] { RunLoop(*io); });

  configureWispManager(*io);
  registerProcessID(pid);
  configureHTTPServer(server, *api);

  io->stop();
  for (auto& t : pool) t.join();
#if defined(__SANITIZE_ADDRESS__)
  // The process leaves through _Exit, which skips the leak check of an
  // instrumented build: run it here, with the loop (left on purpose, and what
  // is still queued on it) counted as reachable.
  __lsan_ignore_object(io);
  __lsan_do_leak_check();
#endif
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  transfer::InitTransferSpecStore();
  config::RunStartup();

  if (argc < 2) {
    http::PlainLog("Invalid HTTP Gateway Server arguments. Argument 'start' or 'stop' missing.");
    return 1;
  }
  const std::string_view command = argv[1];
  if (command == "start") {
    const int status = start(argc, argv);
    std::cout.flush();
    std::fflush(nullptr);
    // Leave without running destructors: nothing may touch the stopped loop
    // or the connections left on it.
    std::_Exit(status);
  }
  if (command == "stop") {
    stop();
    return 0;
  }
  return 0;
}

}  // namespace gw::app
