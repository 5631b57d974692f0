/*
 * Runs the start-up steps in a fixed order, loadEnv first because loadGatewayConfig takes its
 * files from beside the executable; the first FatalError skips the remaining steps.
 */
#include "config/startup.h"

#include "config/checks.h"
#include "config/loader.h"
#include "log/logger.h"
#include "log/syslog.h"

namespace gw::config {

void RunStartupSteps() {
  loadEnv();
  loadGatewayConfig();
  configureServer();
  configureVexa();
  log::configureLogger();
  configureTranferManager();
  cleanUpTempSourceFileList();
  log::Info("Gateway Config Initialization Complete.");
}

void RunStartup() {
  try {
    RunStartupSteps();
  } catch (const log::FatalError& error) {
    log::ExitWith(error);
  }
}

}  // namespace gw::config
