#include "app/context.h"

#include <memory>

#include "config/checks.h"
#include "config/loader.h"
#include "log/logger.h"
#include "log/syslog.h"

namespace gw::app {

Context& BuildContext() {
  auto context = std::make_unique<Context>();
  transfer::InitTransferSpecStore(context->specs);
  config::loadEnv();
  context->config = config::loadGatewayConfig();
  config::configureServer(context->config);
  config::configureVexa(context->config);
  log::configureLogger();
  config::configureTranferManager(context->config);
  config::cleanUpTempSourceFileList(context->config);
  log::Info("Gateway Config Initialization Complete.");
  context->slots.emplace(config::MaxConcurrentTransfers(context->config.TransferConfig));
  // Never destroyed: threads still serving while the process exits may use
  // it. Held here so that it stays reachable (a leak checker's root) for
  // the life of the process.
  static Context* const built = context.release();
  return *built;
}

}  // namespace gw::app
