/*
 * Turns the default and overriding properties files into one Configuration. LoadConfiguration
 * reads both files, lets one function per section fetch its keys through getValue (or getSecret)
 * and convert the texts, then records the effective text of every key. A text that does not
 * convert throws FatalError through ConversionFailed, so no partly filled record is returned. A
 * reload takes the same path, is stricter about the overriding file and adds the server and
 * allowlist checks. loadEnv must run before the loadGatewayConfig that takes no paths, because
 * that one builds them from the recorded directory.
 */
#include "config/loader.h"

#include <unistd.h>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "config/checks.h"
#include "config/secret.h"
#include "log/logger.h"

namespace gw::config {
namespace {

using log::FatalError;

// getValue masks this key's value in the log; a further secret key needs the same treatment there.
constexpr std::string_view kPassphraseKey = kScpPassphrase.key;
constexpr std::string_view kMask = "********";
constexpr std::string_view kSpecStoreKey = "transferconfig.spec_store";

// False for an empty text, which is how getInt comes to refuse "" and a lone sign.
bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Being noreturn, it lets getBool end without a return value and the other converters go on as if
// the text were good. The text goes into the message unmasked, so do not pass a secret through
// here.
[[noreturn]] void ConversionFailed(std::string_view expected, std::string_view text,
                                   std::string_view error) {
  throw FatalError(Format("Invalid value present in gateway configuration. Expected %v and found "
                          "string. Value (%v). Error Message (%v). Program Exit.",
                          expected, text, error));
}

}  // namespace

void loadEnv() {
  log::Info("Loading OS information");
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminating zero and cuts a long path silently. A completely filled buffer
  // may therefore be a cut path and is treated as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) {
    const char* reason = n < 0 ? std::strerror(errno) : "path too long";
    throw FatalError(Format(
        "Unable to determine the path of the gateway executable (%v). Program Exit.", reason));
  }
  std::string path(buf, static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  // "/opt/gw/gateway" gives "/opt/gw". For an executable directly under the root the part before
  // the slash would be empty, hence the separate "/".
  SetExecutableDir(slash == 0 ? "/" : path.substr(0, slash));
}

// Presence decides, not content: an override that is present but empty replaces the default with
// "". A key in neither file also gives "", which getInt, getBool and getArray refuse; callers with
// an optional key must test for empty first. The default is returned as written, the override
// after substitution.
std::string getValue(const Properties& defaults, const Properties& overrides, std::string_view key) {
  std::string before = defaults.Raw(key).value_or("");
  if (!overrides.Has(key)) return before;
  std::string after;
  try {
    after = overrides.Get(key).value_or("");
  } catch (const PropertiesError& e) {
    // Every value was test-substituted when the file was loaded.
    throw FatalError(Format("Invalid value present in gateway configuration. Key (%v). Error "
                            "Message (%v). Program Exit.",
                            key, e.what()));
  }
  // These values are masked whole, before and after, so the log shows that a secret was overridden
  // but not what it was.
  bool secret = key == kPassphraseKey || key == kSpecStorePassword.key;
  if (key == kSpecStoreKey) {
    // The store's address may hold its password.
    before = RedactRedisAddress(before);
    // Only the logged copy is redacted; the caller gets the full address, credentials included,
    // because the store connection needs them.
    log::Info(Format("Overriding Key (%v) before: (%v) and after (%v) ", key, before, RedactRedisAddress(after)));
    return after;
  }
  log::Info(Format("Overriding Key (%v) before: (%v) and after (%v) ", key,
                   secret ? kMask : std::string_view(before), secret ? kMask : std::string_view(after)));
  return after;
}

// Accepts an optional sign and decimal digits, nothing else: no blanks, no "0x10", no "1.5".
// Ranges that depend on the setting are not checked here.
int64_t getInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Checking the digits first separates the two failures: after this line from_chars can fail only
  // because the number is too large or too small. It also proves the text is not empty, which
  // text[0] below relies on.
  if (!IsDigits(digits)) ConversionFailed("Integer", text, Format("%q is not a decimal integer", text));
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = text[0] == '+' ? digits : text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) {
    ConversionFailed("Integer", text, Format("%q is out of the signed 64-bit range", text));
  }
  return value;
}

// The match is exact and case-sensitive: "yes", "tRUE" and an empty text are all errors rather
// than false.
bool getBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  ConversionFailed("Boolean", text, Format("%q is not a boolean", text));
}

std::vector<std::string> getArray(std::string_view text) {
  constexpr std::string_view kExpected = "string array [\"val1\",\"val2\"]";
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // Only the first JSON value counts; whatever follows it is ignored.
  parser.write_some(text.data(), text.size(), ec);
  // A text that ends inside a value, such as ["a", or that is empty, shows up as an error only
  // once finish is called. release below needs a completed value, so both error sources are tested
  // before it.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) ConversionFailed(kExpected, text, ec.message());
  boost::json::value value = parser.release();
  std::vector<std::string> list;
  // JSON null means an empty list, the same as []. An empty text is not JSON and fails above.
  if (value.is_null()) return list;
  if (!value.is_array()) ConversionFailed(kExpected, text, "the JSON value is not an array");
  for (const boost::json::value& element : value.as_array()) {
    if (!element.is_string()) {
      ConversionFailed(kExpected, text, "an element of the JSON array is not a string");
    }
    list.emplace_back(element.as_string());
  }
  return list;
}

// Port and inbound data timeout must have a value in one of the files, since getInt refuses an
// empty text; so must the cross-origin list, at least as []. Values are only converted here:
// whether they make sense together is for configureServer.
ServerConfiguration getServerConfig(const Properties& defaults, const Properties& overrides) {
  ServerConfiguration c;
  auto value = [&](std::string_view key) { return getValue(defaults, overrides, key); };
  c.Host = value("serverconfig.host");
  c.Port = getInt(value("serverconfig.port"));
  c.Scheme = value("serverconfig.scheme");
  c.Cert = value("serverconfig.cert");
  c.Key = value("serverconfig.key");
  c.Cors = getArray(value("serverconfig.cors"));
  c.InboundDataTimeout = getInt(value("serverconfig.inbound_data_timeout"));
  c.AdminAddress = value("serverconfig.admin_address");
  return c;
}

TransferConfig setTransferConfig(const Properties& defaults, const Properties& overrides) {
  TransferConfig c;
  auto value = [&](std::string_view key) { return getValue(defaults, overrides, key); };
  c.ZipCompression = getInt(value("transferconfig.zip_compression"));
  const std::string zip_threads = value("transferconfig.zip_threads");
  // An absent or empty key leaves the initial value from the struct in place, here 0.
  if (!zip_threads.empty()) c.ZipThreads = getInt(zip_threads);
  c.SourceFileListTmpDir = value("transferconfig.source_file_list_tmpdir");
  c.CapTransferPolicy = value("transferconfig.cap_transfer_policy");
  c.CapMaxTransferRate = getInt(value("transferconfig.cap_max_transfer_rate"));
  c.CapMinTransferRate = getInt(value("transferconfig.cap_min_transfer_rate"));
  // From the plain key, the file its _file key names, or the service's
  // systemd credential.
  c.ScpPassphrase = getSecret(defaults, overrides, kScpPassphrase);
  c.ManagementServerPort = getInt(value("transferconfig.management_server_port"));
  // Added after the other keys: a configuration without it (or with it
  // empty) keeps working with the default bound.
  const std::string max_transfers = value("transferconfig.max_concurrent_transfers");
  // An explicit "0" and an empty text both store 0, which MaxConcurrentTransfers turns into the
  // derived bound.
  c.MaxConcurrentTransfers = max_transfers.empty() ? 0 : getInt(max_transfers);
  c.SpecStore = value(kSpecStoreKey);
  c.SpecStoreCaFile = value("transferconfig.spec_store_ca_file");
  c.SpecStorePassword = getSecret(defaults, overrides, kSpecStorePassword);
  const std::string expiry = value("transferconfig.spec_expiry");
  // With no text the 86400 seconds of the struct stay; "0" is not empty and is stored as 0. The
  // bounds below work the same way, so their defaults live in TransferConfig and not here.
  if (!expiry.empty()) c.SpecExpiry = getInt(expiry);
  const std::string max_entries = value("transferconfig.spec_store_max_entries");
  if (!max_entries.empty()) c.SpecStoreMaxEntries = getInt(max_entries);
  const std::string max_bytes = value("transferconfig.spec_store_max_bytes");
  if (!max_bytes.empty()) c.SpecStoreMaxBytes = getInt(max_bytes);
  const std::string list_bytes = value("transferconfig.source_file_list_max_bytes");
  if (!list_bytes.empty()) c.SourceFileListMaxBytes = getInt(list_bytes);

  // The node allowlist, checked by AllowedNodes.
  c.AllowedHosts = value("transferconfig.allowed_hosts");
  c.AllowedPorts = value("transferconfig.allowed_ports");
  return c;
}

// ExecutablePath is not read from a key and stays empty until configureVexa derives it. Both
// booleans must have a value, since getBool refuses an empty text.
VexaConfiguration setVexaConfig(const Properties& defaults, const Properties& overrides) {
  VexaConfiguration c;
  auto value = [&](std::string_view key) { return getValue(defaults, overrides, key); };
  c.Dir = value("vexaconfig.dir");
  c.PrivateKeyPath = value("vexaconfig.private_key_path");
  c.DebugEnabled = getBool(value("vexaconfig.debug_enabled"));
  c.LogDir = value("vexaconfig.log_dir");
  c.DestinationRoot = value("vexaconfig.destination_root_dir");
  c.SendStdioTarTotalBytesAndFiles = getBool(value("vexaconfig.send_stdio_tar_total_bytes_and_files"));
  return c;
}

// --- Per-client shares --------------------------------------------------------

ClientShareConfig getClientShareConfig(const Properties& defaults, const Properties& overrides) {
  // Every key of this section is optional: an empty text keeps the struct's initial value, so a
  // configuration that names none of them runs without these bounds.
  ClientShareConfig c;
  auto value = [&](std::string_view key) { return getValue(defaults, overrides, key); };
  c.TrustedProxies = value("serverconfig.trusted_proxies");
  if (std::string header = value("serverconfig.forwarded_header"); !header.empty()) c.ForwardedHeader = header;
  if (const std::string rate = value("serverconfig.client_request_rate"); !rate.empty()) {
    // A plain decimal number: digits, at most one point.
    const bool plain = std::all_of(rate.begin(), rate.end(), [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; }) &&
                       std::count(rate.begin(), rate.end(), '.') <= 1 && rate != ".";
    // from_chars alone would also take "1e3", "-1" and "inf", which the character test rules out.
    // "0.5" and ".5" both give 0.5, while "1.5.2" fails for its second point.
    double parsed = 0;
    const auto [end, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), parsed);
    if (!plain || ec != std::errc() || end != rate.data() + rate.size()) {
      ConversionFailed("Decimal", rate, Format("%q is not a decimal number such as 2 or 0.5", rate));
    }
    c.RequestRate = parsed;
  }
  // Writes to the field only when the key has text; a text that is present but not an integer
  // still ends the load through getInt.
  const auto optional_int = [&](std::string_view key, int64_t& into) {
    if (const std::string text = value(key); !text.empty()) into = getInt(text);
  };
  optional_int("serverconfig.client_request_burst", c.RequestBurst);
  optional_int("transferconfig.max_transfers_per_client", c.MaxTransfersPerClient);
  optional_int("transferconfig.max_specs_per_client", c.MaxSpecsPerClient);
  return c;
}

// Starts from the defaults as written and lays the substituted overrides on top: defaults a=1, b=2
// with overrides b=3, c=4 give a=1, b=3, c=4. Keys that no section reads are kept too. Values are
// not masked here, so the map should not be logged as a whole.
std::map<std::string, std::string, std::less<>> EffectiveValues(const Properties& defaults,
                                                                const Properties& overrides) {
  std::map<std::string, std::string, std::less<>> values = defaults.Entries();
  for (const auto& [key, raw] : overrides.Entries()) {
    try {
      values[key] = overrides.Get(key).value_or("");
    } catch (const PropertiesError& e) {
      // Every value was test-substituted when the file was loaded.
      throw FatalError(Format("Invalid value present in gateway configuration. Key (%v). Error "
                              "Message (%v). Program Exit.",
                              key, e.what()));
    }
  }
  return values;
}

namespace {

// The loading steps of the start-up; `reloading` makes an override file
// that exists but does not load a failure.
Configuration LoadConfiguration(const std::string& defaults_path, const std::string& overrides_path,
                                bool reloading) {
  log::Info(Format("Loading Default Gateway Configuration (%v) ", defaults_path));
  Properties defaults;
  try {
    // There is no fallback for the default file: a failure to load it ends both a start-up and a
    // reload.
    defaults = Properties::Load(defaults_path);
  } catch (const PropertiesError& e) {
    throw FatalError(Format("Invalid Gateway default property file (%v). Error Message (%v) Program Exit.",
                            defaults_path, e.what()));
  }
  log::Info(Format("Loading Overriding Gateway Configuration - If present (%v) ", overrides_path));
  Properties overrides;
  try {
    overrides = Properties::Load(overrides_path);
  } catch (const PropertiesError& e) {
    // Stat is false only for a path that does not exist. On a reload a missing file therefore
    // counts as "no overrides", whereas one that is there but cannot be read or parsed makes the
    // reload fail instead of dropping its settings. At start-up either case gives the warning
    // below.
    if (reloading && Stat(overrides_path)) {
      throw FatalError(Format("Invalid Gateway overriding property file (%v). Error Message (%v)",
                              overrides_path, e.what()));
    }
    log::Warn(Format("Overriding Gateway property file not found (%v). The location file must be "
                     "present at (%v) Program Conitinue without overriding configurations.",
                     overrides_path, e.what()));
  }
  log::Info("Overriding Configurations");
  // If the overriding file did not load, overrides is still the empty set made above, so getValue
  // returns the default for every key.
  Configuration config;
  config.ServerConfig = getServerConfig(defaults, overrides);
  config.TransferConfig = setTransferConfig(defaults, overrides);
  config.VexaConfig = setVexaConfig(defaults, overrides);
  config.ClientShares = getClientShareConfig(defaults, overrides);
  config.Values = EffectiveValues(defaults, overrides);
  // The sections are logged through their own operator<<, which decides what appears. The client
  // shares and Values are not part of this entry.
  log::Entry()
      .With("vexa config", config.VexaConfig)
      .With("server config", config.ServerConfig)
      .With("transfer config", config.TransferConfig)
      .Info("Final Confguration Loaded");
  return config;
}

}  // namespace

Configuration loadGatewayConfig(const std::string& defaults_path, const std::string& overrides_path) {
  return LoadConfiguration(defaults_path, overrides_path, false);
}

// Returns a complete new record or throws; nothing that is already in use is touched here. The
// remaining configure* groups are not run, so a caller must not take their settings as checked.
Configuration ReloadGatewayConfig(const std::string& defaults_path, const std::string& overrides_path) {
  Configuration config = LoadConfiguration(defaults_path, overrides_path, true);
  configureServer(config);
  // The resulting list is dropped; the call is made for the FatalError that a malformed entry
  // raises, so that a bad allowlist fails the reload here.
  AllowedNodes(config.TransferConfig);  // a reload takes the allowlist over
  return config;
}

// Needs loadEnv to have run: before that ExecutableDir() is empty and the paths would consist of
// the file constants alone.
Configuration loadGatewayConfig() {
  const std::string& dir = ExecutableDir();
  return loadGatewayConfig(dir + std::string(kDefaultPropertiesFile), dir + std::string(kOverridePropertiesFile));
}

}  // namespace gw::config
