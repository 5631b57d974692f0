#include "app/main.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "app/admin.h"
#include "app/context.h"
#include "app/fatal.h"
#include "app/idle_trim.h"
#include "app/options.h"
#include "app/process_id.h"
#include "app/reload.h"
#include "base/broken_pipe.h"
#include "base/cpu.h"
#include "endpoints/configure_api.h"
#include "endpoints/http_upload.h"
#include "http/plain_logger.h"
#include "http/server.h"
#include "log/logger.h"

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

// The server's fatal line: through its logger once it has one, else plain.
[[noreturn]] void ServerFatal(const http::ServerOptions& options, std::string_view line) {
  if (!options.Logger) PlainFatal(line);
  options.Logger(line);
  EndProcess(1);
}

void configureWispManager(net::io_context& io, Context& context) {
  try {
    log::Info("Initializing Wisp Transfer Manager");
    context.registry.ClearCallbacks();
    context.management.Port = std::to_string(context.config.TransferConfig.ManagementServerPort);
    context.management.DebugEnabled = context.config.VexaConfig.DebugEnabled;
    context.management.Serve(io.get_executor());
  } catch (const log::FatalError& e) {
    ExitWith(e);
  } catch (const std::exception& e) {
    PlainFatal(e.what());
  }
}

void configureAdmin(net::io_context& io, const http::Server& server, Context& context) {
  const std::string& address = context.config.ServerConfig.AdminAddress;
  if (address.empty()) return;
  // Checked at start-up.
  const std::optional<config::HostPort> admin = config::ParseHostPort(address);
  GW_ASSERT(admin.has_value(), "the admin address was checked at start-up");
  try {
    const config::TransferConfig& transfer = context.config.TransferConfig;
    std::optional<int64_t> entries_max;
    if (transfer.SpecStore.empty()) entries_max = transfer.SpecStoreMaxEntries;
    ServeAdmin(io, *admin,
               {[&server] { return server.serving() && !server.shutting_down(); }, *context.spec_store,
                entries_max, *context.slots});
  } catch (const log::FatalError& e) {
    ExitWith(e);
  }
}

void configureHTTPServer(http::Server& server, http::ServerOptions options, api::OrvaneHttpgatewayAPI& api,
                         Context& context) {
  const auto& sc = context.config.ServerConfig;
  if (sc.Scheme == "https") {
    options.TLSHost = sc.Host;
    options.TLSPort = sc.Port;
    options.EnabledListeners = {"https"};
  } else if (sc.Scheme == "http") {
    options.Host = sc.Host;
    options.Port = sc.Port;
    options.EnabledListeners = {"http"};
  } else {
    ServerFatal(options, gw::Format(
        "Invalid 'Scheme' in GatewayConfig for server configuration. Provided %v, Expected either http|https, "
        "Program Exit.",
        sc.Scheme));
  }
  options.ConfiguredCertificate = sc.Cert;
  options.ConfiguredCertificateKey = sc.Key;
  try {
    options.handler = endpoints::ConfigureAPI(api, context.handlers());
    options.streams_body = endpoints::IsHttpUpload;
  } catch (const std::exception& e) {
    PlainFatal(e.what());
  }
  // From here on the server's lines go to the gateway logger.
  options.Logger = api.Logger ? api.Logger : [](std::string_view line) { log::Info(line); };
  options.PreServerShutdown = api.PreServerShutdown;
  options.ServerShutdown = api.ServerShutdown;
  server.Configure(std::move(options));
  try {
    server.Serve();
  } catch (const http::AcceptFailure& e) {
    ServerFatal(server.options(), e.what());
  } catch (const log::FatalError& e) {
    ExitWith(e);
  } catch (const std::exception& e) {
    PlainFatal(e.what());
  }
}

int start(int argc, char** argv, Context& context) {
  const pid_t pid = ::getpid();
  std::optional<api::OrvaneHttpgatewayAPI> api;
  try {
    api.emplace(api::NewOrvaneHttpgatewayAPI(api::ApiDocument()));
  } catch (const std::exception& e) {
    PlainFatal(e.what());
  }

  // The event loops live until the process ends: connections still running
  // after the graceful-shutdown deadline end with the process.
  TuneAllocator();
  auto* io = new net::io_context();
  http::Server server(*io);
  gracefullShutdown(server, *io);
  // SIGHUP is queued from here on and acted on once the server serves.
  Reloader reloader(*io, server, *context.cors, *context.nodes, context.config);
  http::ServerOptions options;
  options.ServingStarted = [&reloader] { reloader.Start(); };

  if (auto status = ParseServerOptions(options, argc, argv)) return *status;

  // One event loop per core the process may use (its CPU affinity: a
  // taskset or a cgroup's cpuset narrows it), each run by one thread. The first also holds
  // the listeners, the management server and the shutdown; connections are
  // spread over all of them and each stays on its loop, so serving a request
  // never hands work from one thread to another.
  const unsigned threads = base::UsableCores();
  std::vector<net::io_context*> loops{io};
  for (unsigned i = 1; i < threads; ++i) {
    loops.push_back(new net::io_context(1));
    // A timer makes the loop open its reactor's descriptors now rather than
    // with its first connection: the process at rest holds all it will hold.
    net::steady_timer opens_reactor(*loops.back());
  }
  options.ConnectionLoops = loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> pool;
  for (net::io_context* loop : loops) {
    work.push_back(net::make_work_guard(*loop));
    pool.emplace_back([loop] { RunLoop(*loop); });
  }

  configureWispManager(*io, context);
  StartIdleTrim(*io, loops, *context.slots);
  context.OpenSpecStore(io->get_executor());
  configureAdmin(*io, server, context);
  registerProcessID(pid);
  configureHTTPServer(server, std::move(options), *api, context);

  for (net::io_context* loop : loops) loop->stop();
  for (auto& t : pool) t.join();
#if defined(__SANITIZE_ADDRESS__)
  // The process leaves through _Exit, which skips the leak check of an
  // instrumented build: run it here, with the loops (left on purpose, and
  // what is still queued on them) counted as reachable.
  for (net::io_context* loop : loops) __lsan_ignore_object(loop);
  __lsan_do_leak_check();
#endif
  return 0;
}

// Whether the options ask for the usage text, which a running gateway must
// not hide.
bool AsksForHelp(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "start") {
    // Before anything else: a SIGHUP must not end a starting gateway, and a
    // second start must not touch what the running one uses (the start-up
    // empties the source file list directory, for one).
    HoldHangups();
    if (!AsksForHelp(argc, argv)) refuseWhileRunning();
  }
  Context* context = nullptr;
  try {
    context = &BuildContext();
  } catch (const log::FatalError& error) {
    ExitWith(error);
  }

  if (argc < 2) {
    http::PlainLog("Invalid HTTP Gateway Server arguments. Argument 'start' or 'stop' missing.");
    return 1;
  }
  const std::string_view command = argv[1];
  if (command == "start") {
    base::IgnoreBrokenPipeSignal();
    const int status = start(argc, argv, *context);
    std::cout.flush();
    // Leave without running destructors: nothing may touch the stopped loop
    // or the connections left on it.
    EndProcess(status);
  }
  if (command == "stop") {
    stop();
    return 0;
  }
  return 0;
}

}  // namespace gw::app
