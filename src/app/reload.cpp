#include "app/reload.h"

#include <signal.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <string>
#include <string_view>

#include "app/context.h"
#include "base/format.h"
#include "config/checks.h"
#include "config/loader.h"
#include "config/reload.h"
#include "log/logger.h"

namespace gw::app {

namespace net = boost::asio;

namespace {

// Set by the early handler; read once the Reloader has taken SIGHUP over.
std::atomic<bool> hangup_pending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "written by a signal handler");

void MarkHangup(int) { hangup_pending.store(true); }

// A list as the configuration's text form writes it: "[a b]".
std::string ListText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? " " : "") + items[i];
  return text + "]";
}

// A start-up failure's text as the reason of a failed reload, without the
// "Program Exit." that the start-up's messages carry: the process goes on.
std::string Reason(std::string_view start_up_text) {
  std::string text(start_up_text);
  constexpr std::string_view kExit = " Program Exit.";
  for (std::size_t at; (at = text.find(kExit)) != std::string::npos;) text.erase(at, kExit.size());
  return text;
}

}  // namespace

void HoldHangups() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = MarkHangup;
  // Reading the configuration must not see EINTR because of it.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGHUP, &action, nullptr);
}

struct Reloader::Watch {
  explicit Watch(net::io_context& io) : io(io), signals(io, SIGHUP) {
    // Asio installs its handler without SA_RESTART: a reload, unlike the
    // signals that end the process, comes at any time, and must not make a
    // blocking call on another thread fail with EINTR.
    struct sigaction installed;
    if (::sigaction(SIGHUP, nullptr, &installed) == 0) {
      installed.sa_flags |= SA_RESTART;
      ::sigaction(SIGHUP, &installed, nullptr);
    }
  }
  net::io_context& io;
  // Installs its own handler at once, replacing MarkHangup: a SIGHUP from
  // here on is queued in the set until it is waited for.
  net::signal_set signals;
};

Reloader::Reloader(net::io_context& io, http::Server& server, api::LiveCors& cors,
                   base::Live<base::NodeAllowlist>& nodes, config::Configuration running)
    : watch_(std::make_shared<Watch>(io)), server_(server), cors_(cors), nodes_(nodes), running_(std::move(running)) {}

Reloader::~Reloader() = default;

void Reloader::Start() {
  auto watch = watch_;
  net::co_spawn(
      watch->io,
      [this, watch]() -> net::awaitable<void> {
        // The early handler was replaced before this reads its mark, so no
        // SIGHUP falls between the two.
        bool pending = hangup_pending.exchange(false);
        for (;;) {
          if (!pending) {
            auto [ec, sig] = co_await watch->signals.async_wait(net::as_tuple(net::use_awaitable));
            if (ec) co_return;
          }
          pending = false;
          try {
            Reload();
          } catch (const std::exception& e) {
            log::Error(Format("Configuration reload failed: %v", e.what()));
          } catch (...) {
            log::Error("Configuration reload failed");
          }
        }
      },
      net::detached);
}

bool Reloader::Reload() {
  log::Info("Reloading the configuration (SIGHUP)");
  const std::string& dir = config::ExecutableDir();
  config::Configuration next;
  try {
    next = config::ReloadGatewayConfig(dir + std::string(config::kDefaultPropertiesFile),
                                       dir + std::string(config::kOverridePropertiesFile));
  } catch (const log::FatalError& e) {
    log::Error(Format("Configuration reload failed, the running configuration is kept: %v", Reason(e.what())));
    return false;
  }
  const config::ReloadChanges changes = config::CompareForReload(running_, next);
  const config::ServerConfiguration& server = next.ServerConfig;
  // The certificate first: it may still fail, the origins cannot. The files
  // are read again even when their names stay: rotation replaces them in
  // place.
  if (running_.ServerConfig.Scheme == "https") {
    try {
      server_.ReloadTls(server.Cert, server.Key);
    } catch (const std::exception& e) {
      log::Error(Format("Configuration reload failed, the running configuration is kept: the certificate "
                        "file %v and private key file %v do not load. Error Message %v",
                        server.Cert, server.Key, e.what()));
      return false;
    }
  }
  if (server.Cors != running_.ServerConfig.Cors) cors_.Replace(CorsSettings(server.Cors));
  const config::TransferConfig& transfer = next.TransferConfig;
  if (transfer.AllowedHosts != running_.TransferConfig.AllowedHosts ||
      transfer.AllowedPorts != running_.TransferConfig.AllowedPorts) {
    // Checked by ReloadGatewayConfig: cannot fail here.
    nodes_.Replace(config::AllowedNodes(transfer));
  }
  for (const std::string& key : changes.need_restart) {
    log::Warn(Format("Configuration key (%v) changed: a reload does not apply it, the running value is "
                     "kept until a restart",
                     key));
  }
  running_ = config::WithReloadable(std::move(running_), next);
  const config::ServerConfiguration& now = running_.ServerConfig;
  std::string applied = ListText(changes.applied);
  if (now.Scheme == "https") {
    log::Info(Format("Configuration reloaded, keys changed %v: CORS origins %v; certificate file %v and "
                     "private key file %v serve new connections",
                     applied, ListText(now.Cors), now.Cert, now.Key));
  } else {
    log::Info(Format("Configuration reloaded, keys changed %v: CORS origins %v", applied, ListText(now.Cors)));
  }
  return true;
}

}  // namespace gw::app
