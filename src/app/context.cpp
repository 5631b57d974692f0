/*
 * Builds the shared application context in the order its parts depend on each other. BuildContext
 * loads and checks the configuration first, then constructs the optional members from the checked
 * values, since their sizes and limits come from it. The spec store needs an executor and is
 * therefore opened separately by OpenSpecStore, which must run after BuildContext and before the
 * context's handlers() is called.
 */
#include "app/context.h"

#include <chrono>
#include <memory>

#include "base/format.h"
#include "config/checks.h"
#include "config/loader.h"
#include "log/logger.h"
#include "log/syslog.h"
#include "store/redis_spec_store.h"

namespace gw::app {

// Only the origins are set here; every other option keeps its CorsOptions default.
api::Cors CorsSettings(const std::vector<std::string>& origins) {
  api::CorsOptions options;
  options.allowed_origins = origins;
  return api::Cors(std::move(options));
}

void Context::OpenSpecStore(const boost::asio::any_io_executor& executor) {
  const config::TransferConfig& transfer = config.TransferConfig;
  if (transfer.SpecStore.empty()) {
    // With no address configured, specs stay in this process, under the limits BuildContext put on
    // `specs`.
    spec_store = std::make_unique<store::MemorySpecStore>(specs);
    return;
  }
  // Checked at start-up.
  std::optional<config::RedisAddress> redis = config::ParseRedisAddress(transfer.SpecStore);
  GW_ASSERT(redis.has_value(), "the spec store address was checked at start-up");
  // Checked at start-up not to be given in the address too (which may name
  // the user: redis://USER:@HOST:PORT).
  if (!transfer.SpecStorePassword.empty()) {
    // A separately configured password turns authentication on even if the address itself asked
    // for none.
    redis->auth = true;
    redis->password = transfer.SpecStorePassword;
  }
  try {
    spec_store = std::make_unique<store::RedisSpecStore>(executor, *redis, transfer.SpecStoreCaFile,
                                                         std::chrono::seconds(transfer.SpecExpiry));
  } catch (const std::exception& e) {
    // Whatever exception the constructor throws ends the start-up with this message, its own text
    // in the second brackets.
    throw log::FatalError(Format("Invalid TransferConfig.SpecStoreCaFile in gateway configuration. The file (%v) "
                                 "holds no certificate authority that loads (%v). Program Exit.",
                                 transfer.SpecStoreCaFile, e.what()));
  }
}

Context& BuildContext() {
  auto context = std::make_unique<Context>();
  // Runs before any configuration is read, so the limits on `specs` can only follow later, through
  // SetLimits.
  transfer::InitTransferSpecStore(context->specs);
  config::loadEnv();
  context->config = config::loadGatewayConfig();
  config::configureServer(context->config);
  config::configureVexa(context->config);
  log::configureLogger();
  config::configureTranferManager(context->config);
  config::configureClientShares(context->config);
  const config::TransferConfig& transfer = context->config.TransferConfig;
  // The casts to unsigned types here and below would turn a negative setting into a huge one, so
  // they belong after the configuration checks.
  context->specs.SetLimits(std::chrono::seconds(transfer.SpecExpiry),
                           static_cast<std::size_t>(transfer.SpecStoreMaxEntries),
                           static_cast<std::size_t>(transfer.SpecStoreMaxBytes));
  config::cleanUpTempSourceFileList(context->config);
  log::Info("Gateway Config Initialization Complete.");
  context->slots.emplace(config::MaxConcurrentTransfers(context->config.TransferConfig),
                        context->config.ClientShares.MaxTransfersPerClient);
  // Client shares get the same expiry as the specs themselves.
  context->shares.emplace(context->config.ClientShares, config::TrustedProxies(context->config.ClientShares),
                          std::chrono::seconds(transfer.SpecExpiry));
  context->cors.emplace(CorsSettings(context->config.ServerConfig.Cors));
  context->nodes.emplace(config::AllowedNodes(transfer));
  context->file_lists.emplace(static_cast<uint64_t>(transfer.SourceFileListMaxBytes));
  context->deflate.emplace(static_cast<unsigned>(transfer.ZipThreads));
  // Never destroyed: threads still serving while the process exits may use
  // it. Held here so that it stays reachable (a leak checker's root) for
  // the life of the process.
  static Context* const built = context.release();
  // Releasing the pointer does not move the object, so references into the context taken above
  // stay valid.
  return *built;
}

}  // namespace gw::app
