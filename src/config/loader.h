// Loading of the gateway's settings: the executable directory, the two
// properties files beside it, the override rule and the typed readers that
// fill the Configuration record. Every failure that ends the start-up is
// thrown as log::FatalError (the start-up routine logs it and exits).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "config/properties.h"

namespace gw::config {

// Appended to the executable directory.
inline constexpr std::string_view kDefaultPropertiesFile = "/config/default.properties";
inline constexpr std::string_view kOverridePropertiesFile = "/config/gatewayconfig.properties";

// Logs "Loading OS information" and records the directory of the running
// executable (SetExecutableDir). Throws FatalError when it cannot be found.
void loadEnv();

// Loads the defaults file (required) and the override file (optional: a
// failure is a warning and no key is overridden), reads the twenty keys in
// order and returns the filled record; logs the loading lines, one line per
// overridden key and "Final Confguration Loaded". Throws FatalError for a
// defaults file that cannot be loaded and for the first value that fails
// its conversion.
Configuration loadGatewayConfig(const std::string& defaults_path, const std::string& overrides_path);
// The same with the two files beside the executable.
Configuration loadGatewayConfig();

// Loads both files again for a reload of the running gateway: as
// loadGatewayConfig, except that an override file that exists but cannot be
// loaded fails the reload (the start-up goes on without it, which would
// silently drop every override); then the server checks (configureServer)
// and the node allowlist (AllowedNodes).
// Throws FatalError with the reason, whose text is the start-up's.
Configuration ReloadGatewayConfig(const std::string& defaults_path, const std::string& overrides_path);

// Every key of `defaults` and `overrides` with its text as the readers get
// it (Configuration::Values). Throws FatalError for a value that does not
// substitute.
std::map<std::string, std::string, std::less<>> EffectiveValues(const Properties& defaults,
                                                                const Properties& overrides);

// The override file's value (substituted, logged as overriding, the
// passphrase masked) when it has the key; else the defaults file's value as
// written; else "".
std::string getValue(const Properties& defaults, const Properties& overrides, std::string_view key);

// Typed readers; each throws FatalError with the gateway's message.
int64_t getInt(std::string_view text);
bool getBool(std::string_view text);
std::vector<std::string> getArray(std::string_view text);

ServerConfiguration getServerConfig(const Properties& defaults, const Properties& overrides);
TransferConfig setTransferConfig(const Properties& defaults, const Properties& overrides);
VexaConfiguration setVexaConfig(const Properties& defaults, const Properties& overrides);
// The per-client shares' keys (all optional). Throws FatalError for a value
// that is not a number (the rate: a decimal number).
ClientShareConfig getClientShareConfig(const Properties& defaults, const Properties& overrides);

}  // namespace gw::config
