/*
 * Checks a loaded configuration at start-up, section by section, and prepares the directories it
 * names. The first unusable value throws FatalError, so the checks after it do not run; a value
 * that merely deserves attention is logged as a warning. Two sections also write to the
 * configuration: the server check fills in a default CORS list, and the client check derives the
 * executable's path, so both belong before the code that reads those fields. The node and proxy
 * lists are parsed by functions that return them, and the section checks call the same functions,
 * so a malformed list already stops start-up.
 */
#include "config/checks.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "config/configuration.h"
#include "log/logger.h"

namespace gw::config {
namespace {

using log::FatalError;

// Like `mkdir -p`; returns the error text.
std::optional<std::string> MakeDirectories(const std::string& path) {
  // Starting at index 1 skips the root slash. For "/a/b/c" the loop makes "/a" and "/a/b", and the
  // call after it makes "/a/b/c".
  for (std::size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
    std::string prefix = path.substr(0, i);
    // A doubled slash, as in "/a//b", yields the prefix "/a/", which names the directory just
    // made.
    if (prefix.back() == '/') continue;
    // An existing parent is no error here. Should it be a plain file, the next mkdir below it
    // fails and reports that.
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return Format("mkdir %v: %v", prefix, std::strerror(errno));
    }
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    // Saved first, because the stat below may overwrite errno and the message would then give the
    // wrong reason.
    int error = errno;
    struct stat st {};
    // The directory may exist by now: for "/a/b/" the loop has already made "/a/b", and another
    // process may have been quicker. Only a directory counts as success, not a file of that name.
    if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return Format("mkdir %v: %v", path, std::strerror(error));
  }
  return std::nullopt;
}

bool IsIpLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Takes 64 bits so that the value is tested before any narrowing: 65536 cut to 16 bits would
// become 0 and pass. Port 0 is accepted.
bool IsPort(int64_t port) { return port >= 0 && port <= 65535; }

// stat follows symbolic links, so a link to a regular file passes; a directory does not, even when
// it is readable.
bool IsReadableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// The fixed text of a start-up failure, then what the operator can do about
// it: the fixed texts name a path but not the key that set it.
std::string WithHint(std::string message, std::string_view hint) {
  // Without a hint the message stays as it is, with no trailing blank.
  if (!hint.empty()) {
    message += ' ';
    message += hint;
  }
  return message;
}

// "there" points back to the path in the message before it, so this hint only makes sense after a
// text that names one. The certificate's hint reads "Put the certificate there or set
// serverconfig.cert."
std::string KeyHint(std::string_view what, std::string_view key) {
  return Format("%v there or set %v.", what, key);
}

std::string DirectoryHint(std::string_view key) {
  return Format("Set %v to a directory the gateway can create.", key);
}

}  // namespace

// False only when stat reports ENOENT. Any other failure, such as a denied permission, counts as
// present, so a true result does not promise that the path can be opened or what kind of file it
// is.
bool Stat(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Does nothing when Stat finds the path. Otherwise missing parents are made too, and a failure
// becomes a FatalError that carries the system's reason and the hint.
void CreateDirIsNotExist(const std::string& path, std::string_view hint) {
  if (Stat(path)) return;
  if (auto error = MakeDirectories(path)) {
    throw FatalError(WithHint(Format("Error in creating directory provided in gateway configuration. "
                                     "Directory %v. Error Message %v .Program Exit.",
                                     path, *error),
                              hint));
  }
}

// `default_location` only goes into the message; no file is looked for there.
void VerifyFile(const std::string& path, std::string_view default_location, std::string_view hint) {
  if (Stat(path)) return;
  throw FatalError(WithHint(Format("Invalid File. File provided (%v) is not found. If the file is not "
                                   "present in the provided path. Default location of the expected File "
                                   "(%v). Program Exit.",
                                   path, default_location),
                            hint));
}

// Empties the directory but keeps the directory itself. A missing directory counts as already
// empty. On failure the text of the first error is returned, and entries removed before it stay
// removed.
std::optional<std::string> DeleteFileInDirectory(const std::string& dir) {
  if (!Stat(dir)) return std::nullopt;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return Format("open %v: %v", dir, std::strerror(errno));
  // The names are gathered first and removed after the listing is closed, so the directory does
  // not change while it is being read.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to be zero before the loop.
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Read before closedir, which may set errno itself.
  int listing_error = errno;
  ::closedir(listing);
  if (listing_error != 0) return Format("read %v: %v", dir, std::strerror(listing_error));
  // readdir gives no fixed order. Sorting makes the order of removal, and so the entry named in an
  // error, repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::filesystem::path entry = std::filesystem::path(dir) / name;
    std::error_code ec;
    // Subdirectories go with their contents; a symbolic link is removed without touching its
    // target. The overload with `ec` reports a failed removal as a code, which becomes the
    // returned text.
    std::filesystem::remove_all(entry, ec);
    if (ec) return Format("remove %v: %v", entry.string(), ec.message());
  }
  return std::nullopt;
}

// Works on the text alone, without asking the file system: "/opt/./vexa/" and "vexa" give
// "/opt/vexa/vexa". An absolute `name` would replace `dir`, so callers pass relative ones.
std::string JoinClean(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// Takes the configuration by non-const reference because an empty CORS list is replaced in place.
void configureServer(Configuration& config) {
  ServerConfiguration& server = config.ServerConfig;
  // The comparison is exact, so "HTTPS" is refused. Certificate and key are looked for in https
  // mode only; plain http starts without them.
  if (server.Scheme == "https") {
    log::Info("Configure Server in https. Checking certificates location.");
    VerifyFile(server.Cert, "/conf/cert/server.crt", KeyHint("Put the certificate", "serverconfig.cert"));
    VerifyFile(server.Key, "/conf/cert/server.key", KeyHint("Put the private key", "serverconfig.key"));
  } else if (server.Scheme == "http") {
    log::Info("Configure Server in http mode.");
  } else {
    throw FatalError(Format(
        "Invalid ServerConfig.Scheme in gateway configuration. Expected scheme: https|http. Found %v",
        server.Scheme));
  }
  // Only a literal address gets through, so nothing here depends on a name lookup.
  if (!IsIpLiteral(server.Host)) {
    throw FatalError(Format("Invalid ServerConfig.Host in gateway configuration. Found %v", server.Host));
  }
  if (!IsPort(server.Port)) {
    throw FatalError(Format("Invalid ServerConfig.Port in gateway configuration. Found %v", server.Port));
  }
  if (server.Cors.empty()) {
    log::Warn("No ServerConfig CORS (Cross Origin Request Policies provided. Default to * (allow all)");
    // Stored in the configuration itself, so later readers find "*" and need no default of their
    // own.
    server.Cors = {"*"};
  }
  // Zero passes. This error is thrown with an explicit log level, which the other throws in this
  // file leave out.
  if (server.InboundDataTimeout < 0) {
    throw FatalError(Format("Invalid ServerConfig.InboundDataTimeout in gateway configuration. Found %v",
                            server.InboundDataTimeout),
                     log::Level::Warning);
  }
  // Empty means no admin listener, so there is nothing to check.
  if (!server.AdminAddress.empty()) {
    std::optional<HostPort> admin = ParseHostPort(server.AdminAddress);
    // `admin` is tested first, since an empty optional must not be dereferenced. A text that
    // splits into host and port still fails when the host is a name, as in "localhost:9000".
    if (!admin || !IsIpLiteral(admin->host)) {
      throw FatalError(Format("Invalid ServerConfig.AdminAddress in gateway configuration. Found %v. "
                              "Expected IP:PORT (an IPv6 address in brackets, port 0..65535, 0: chosen "
                              "by the system) or empty for no admin listener. Program Exit.",
                              server.AdminAddress));
    }
  }
}

// Goes from the general to the particular: the installation directory, then the files in it, so
// that a missing installation is reported as such and not as one missing file.
void configureVexa(Configuration& config) {
  VexaConfiguration& vexa = config.VexaConfig;
  log::Info("Configure VEXA");
  // A fresh installation stops here until the operator has installed the
  // transfer client and its key: each message says which key to set.
  const std::string client_hint =
      KeyHint("Install the transfer client (vexa and orvane.conf)", "vexaconfig.dir");
  if (!Stat(vexa.Dir)) {
    throw FatalError(WithHint(
        Format("Invalid VexaConfig in gateway configuration. Vexa directory provided (%v). Program Exit.",
               vexa.Dir),
        client_hint));
  }
  // Derived from the directory, replacing whatever the field held; with Dir "/opt/vexa" it becomes
  // "/opt/vexa/vexa". It must be set before the VerifyFile call below, which checks this path.
  vexa.ExecutablePath = JoinClean(vexa.Dir, "vexa");
  // The log directory is created when missing, unlike the client's own files, which the operator
  // has to supply.
  CreateDirIsNotExist(vexa.LogDir, DirectoryHint("vexaconfig.log_dir"));
  VerifyFile(vexa.ExecutablePath, "vexa", client_hint);
  // The key has a setting of its own and may lie outside the client's directory, hence a hint that
  // names another key.
  VerifyFile(vexa.PrivateKeyPath, "orvaneweb_id.openssh",
             KeyHint("Put the transfer client's private key", "vexaconfig.private_key_path"));
  // Checked for presence only; the joined path is not kept.
  VerifyFile(JoinClean(vexa.Dir, "orvane.conf"), "orvane.conf", client_hint);
}

// Leaves the configuration unchanged, but has one effect on disk: it creates the directory for
// temporary source file lists when that is missing.
void configureTranferManager(const Configuration& config) {
  const TransferConfig& transfer = config.TransferConfig;
  log::Info("Configure Transfer Manager");
  if (transfer.CapMinTransferRate < 0) {
    throw FatalError(Format("Invalid Transfer Config in gateway configuration. Cap Mininum Transfer Rate "
                            "provided (%v). The value should be greater than or equal to 0. Program Exit.",
                            transfer.CapMinTransferRate));
  }
  // Zero stands for no cap, so this is logged and start-up goes on.
  if (transfer.CapMaxTransferRate == 0) {
    log::Warn(Format("Transfer Config in gateway configuration. Cap Maximum Transfer Rate provided (%v). "
                     "An empty value indicates gateway will not cap the `MaxTransferRate` provided in "
                     "the transfer spec. Program Exit.",
                     transfer.CapMaxTransferRate));
  }
  // An empty policy means no cap and only warns. Anything else must match one of the four names
  // exactly, in lower case.
  const std::string& policy = transfer.CapTransferPolicy;
  if (policy.empty()) {
    log::Warn(Format("Transfer Config in gateway configuration. Cap Transfer Policy provided (%v). An "
                     "empty value indicates gateway will not cap the `TransferPolicy` provided in the "
                     "transfer spec. Program Exit.",
                     policy));
  } else if (policy != "low" && policy != "fair" && policy != "high" && policy != "fixed") {
    throw FatalError(Format("Invalid cap transfer policy provided (%v). Policy can be one of the "
                            "following: fixed \u23aa high \u23aa fair \u23aa low.",
                            policy));
  }
  // Made before the remaining values are checked, so the directory can be left behind by a
  // start-up that fails further down.
  CreateDirIsNotExist(transfer.SourceFileListTmpDir, DirectoryHint("transferconfig.source_file_list_tmpdir"));
  // Both ends are valid: 0 and 8 pass, -1 and 9 are refused.
  if (transfer.ZipCompression < 0 || transfer.ZipCompression > 8) {
    throw FatalError(Format("Invalid zip compression ratio provided (%v). zip compression ratio can be "
                            "between 0 to 8.",
                            transfer.ZipCompression));
  }
  log::Info(Format("ZIP compression ratio applied (%v)", transfer.ZipCompression));
  if (transfer.ZipThreads < 0 || transfer.ZipThreads > 1024) {
    throw FatalError(Format("Invalid TransferConfig.ZipThreads in gateway configuration. Threads provided "
                            "(%v). The value should be between 0 (one per core) and 1024. Program Exit.",
                            transfer.ZipThreads));
  }
  // A warning only; an empty passphrase does not stop the gateway.
  if (transfer.ScpPassphrase.empty()) {
    log::Warn("ScpPassphrase provided is empty. If you are using an newer version of the RSA key for "
              "connecting to orvane node. Transfers will not be performed.");
  }
  if (!IsPort(transfer.ManagementServerPort)) {
    throw FatalError(Format("Invalid TransferConfig.ManagementServerPort in gateway configuration. "
                            "Management server port provided (%v). The value should be between 0 and "
                            "65535. Program Exit.",
                            transfer.ManagementServerPort));
  }
  if (transfer.MaxConcurrentTransfers < 0) {
    throw FatalError(Format("Invalid TransferConfig.MaxConcurrentTransfers in gateway configuration. "
                            "Maximum concurrent transfers provided (%v). The value should be 0 (a bound "
                            "derived from the descriptor limit) or greater. Program Exit.",
                            transfer.MaxConcurrentTransfers));
  }
  // Logs the bound in effect, not the raw setting. Negative values were refused above, so the
  // suffix appears exactly when the setting is 0.
  log::Info(Format("Concurrent transfers bounded to (%v)%v", MaxConcurrentTransfers(transfer),
                   transfer.MaxConcurrentTransfers > 0 ? "" : " (derived from the descriptor limit)"));
  // Zero has no special meaning for this limit and the three after it, unlike the concurrency
  // bound above, so each must be at least 1.
  if (transfer.SpecExpiry < 1) {
    throw FatalError(Format("Invalid TransferConfig.SpecExpiry in gateway configuration. Spec expiry "
                            "provided (%v). The value should be 1 second or more. Program Exit.",
                            transfer.SpecExpiry));
  }
  if (transfer.SpecStoreMaxEntries < 1) {
    throw FatalError(Format("Invalid TransferConfig.SpecStoreMaxEntries in gateway configuration. Maximum "
                            "entries provided (%v). The value should be 1 or more. Program Exit.",
                            transfer.SpecStoreMaxEntries));
  }
  if (transfer.SpecStoreMaxBytes < 1) {
    throw FatalError(Format("Invalid TransferConfig.SpecStoreMaxBytes in gateway configuration. Maximum "
                            "bytes provided (%v). The value should be 1 or more. Program Exit.",
                            transfer.SpecStoreMaxBytes));
  }
  if (transfer.SourceFileListMaxBytes < 1) {
    throw FatalError(Format("Invalid TransferConfig.SourceFileListMaxBytes in gateway configuration. "
                            "Maximum bytes provided (%v). The value should be 1 or more. Program Exit.",
                            transfer.SourceFileListMaxBytes));
  }
  // The address may contain a password. The redacted form is prepared before the check because the
  // error below prints it as well as the log line further down.
  const std::string store = RedactRedisAddress(transfer.SpecStore);
  // An empty setting selects the in-memory store and is never parsed.
  if (!transfer.SpecStore.empty() && !ParseRedisAddress(transfer.SpecStore)) {
    throw FatalError(Format("Invalid TransferConfig.SpecStore in gateway configuration. Found %v. Expected "
                            "empty (the in-memory store), redis://[[USER]:PASSWORD@]HOST:PORT[/DB], "
                            "rediss://[[USER]:PASSWORD@]HOST:PORT[/DB] or "
                            "redis-sentinel://[[USER]:PASSWORD@]HOST:PORT[,HOST:PORT...]/MASTER[/DB]. "
                            "Program Exit.",
                            store));
  }
  if (!transfer.SpecStorePassword.empty()) {
    // A password without a Redis address would have nothing to apply to, which points to a
    // forgotten spec_store key.
    if (transfer.SpecStore.empty()) {
      throw FatalError("Invalid TransferConfig.SpecStorePassword in gateway configuration. A password for the "
                       "Redis store is set (transferconfig.spec_store_password, its _file key or the credential "
                       "spec_store_password) but transferconfig.spec_store names no Redis store. Program Exit.");
    }
    if (const auto address = ParseRedisAddress(transfer.SpecStore); address && !address->password.empty()) {
      throw FatalError("Invalid TransferConfig.SpecStorePassword in gateway configuration. The Redis store's "
                       "password is given twice: in transferconfig.spec_store and by "
                       "transferconfig.spec_store_password (or its _file key or the credential "
                       "spec_store_password). Keep one. Program Exit.");
    }
  }
  // Optional. When set, it must be a regular file this process can read; its contents are not
  // examined here.
  if (!transfer.SpecStoreCaFile.empty() && !IsReadableFile(transfer.SpecStoreCaFile)) {
    throw FatalError(Format("Invalid TransferConfig.SpecStoreCaFile in gateway configuration. The file (%v) "
                            "cannot be read. Program Exit.",
                            transfer.SpecStoreCaFile));
  }
  log::Info(Format("Transfer specs kept in %v for (%v) seconds", transfer.SpecStore.empty() ? "memory" : store,
                   transfer.SpecExpiry));
  log::Info(Format("Source file lists bounded to (%v) bytes", transfer.SourceFileListMaxBytes));

  // The node allowlist.
  const base::NodeAllowlist nodes = AllowedNodes(transfer);
  // Calling AllowedNodes here makes a malformed list fail at start-up. The parsed result serves
  // this log line alone, which shows the operator's own text, or "any" for an unrestricted list.
  log::Info(Format("Transfer clients may reach %v on %v",
                   nodes.hosts.restricted() ? Format("the hosts (%v)", transfer.AllowedHosts) : std::string("any host"),
                   nodes.ports.restricted() ? Format("the ports (%v)", transfer.AllowedPorts) : std::string("any port")));
}

// Both lists are parsed anew on each call. Empty settings give lists that allow everything; a
// malformed entry throws FatalError instead of the parser's AllowlistError.
base::NodeAllowlist AllowedNodes(const TransferConfig& transfer) {
  base::NodeAllowlist nodes;
  // Generic over `list`, because hosts and ports have different types that share only the form of
  // their Parse function.
  const auto parse = [](std::string_view key, auto& list, const std::string& text, std::string_view expected) {
    try {
      // `list` is declared as a reference, and a reference type cannot stand before "::", so the
      // reference is stripped to reach the static Parse.
      list = std::remove_reference_t<decltype(list)>::Parse(text);
    } catch (const base::AllowlistError& e) {
      // The parser's text names the bad entry but not the setting it came from, so the key is
      // added here.
      throw FatalError(Format("Invalid %v in gateway configuration: %v. Expected a comma-separated list of %v, "
                              "or empty for any. Program Exit.",
                              key, e.what(), expected));
    }
  };
  // Hosts come first, so when both lists are malformed the hosts are the ones reported.
  parse("transferconfig.allowed_hosts", nodes.hosts, transfer.AllowedHosts,
        "host names, *.domain wildcards, IPv4 and IPv6 addresses and CIDR ranges");
  parse("transferconfig.allowed_ports", nodes.ports, transfer.AllowedPorts, "ports and ranges LOW-HIGH");
  return nodes;
}

// --- Per-client shares --------------------------------------------------------

base::HostAllowlist TrustedProxies(const ClientShareConfig& shares) {
  // Shared by both errors below, so a malformed entry and a host name get the same advice.
  constexpr std::string_view kExpected =
      "Expected a comma-separated list of IPv4 and IPv6 addresses and CIDR ranges, or empty for none. Program "
      "Exit.";
  base::HostAllowlist proxies;
  try {
    proxies = base::HostAllowlist::Parse(shares.TrustedProxies);
  } catch (const base::AllowlistError& e) {
    throw FatalError(Format("Invalid serverconfig.trusted_proxies in gateway configuration: %v. %v", e.what(),
                            kExpected));
  }
  if (proxies.names()) {
    throw FatalError(Format("Invalid serverconfig.trusted_proxies in gateway configuration: (%v) holds a host "
                            "name, which is never compared with a peer's address. %v",
                            shares.TrustedProxies, kExpected));
  }
  // An empty setting means that no proxy is trusted, yet the list it gives answers true from
  // Allows() for every host. Callers must therefore ask restricted() first.
  return proxies;
}

void configureClientShares(const Configuration& config) {
  const ClientShareConfig& shares = config.ClientShares;
  // Parsed before the other checks; the result is needed only for the log line below.
  const base::HostAllowlist proxies = TrustedProxies(shares);
  // Compared without regard to ASCII case, and the configured spelling is left as it is, so later
  // comparisons have to ignore case as well.
  if (!base::EqualsIgnoreCase(shares.ForwardedHeader, "X-Forwarded-For") &&
      !base::EqualsIgnoreCase(shares.ForwardedHeader, "Forwarded")) {
    throw FatalError(Format("Invalid serverconfig.forwarded_header in gateway configuration. Found (%v). "
                            "Expected X-Forwarded-For or Forwarded. Program Exit.",
                            shares.ForwardedHeader));
  }
  // `auto` lets one check serve the rate and the counts, each compared and printed in its own
  // type.
  const auto not_negative = [](std::string_view key, auto value) {
    if (value < 0) {
      throw FatalError(Format("Invalid %v in gateway configuration. Found (%v). The value should be 0 (no "
                              "bound) or greater. Program Exit.",
                              key, value));
    }
  };
  not_negative("serverconfig.client_request_rate", shares.RequestRate);
  not_negative("serverconfig.client_request_burst", shares.RequestBurst);
  not_negative("transferconfig.max_transfers_per_client", shares.MaxTransfersPerClient);
  not_negative("transferconfig.max_specs_per_client", shares.MaxSpecsPerClient);
  log::Info(Format("Client addresses: %v",
                   proxies.restricted()
                       ? Format("forwarded in %v by the trusted proxies (%v)", shares.ForwardedHeader,
                                shares.TrustedProxies)
                       : std::string("the peers' (no trusted proxies)")));
  // Zero is shown as "unbounded"; negative values were refused above.
  const auto bound = [](int64_t value) { return value > 0 ? std::to_string(value) : std::string("unbounded"); };
  // The rate is formatted on its own because `bound` takes an int64_t and would convert it.
  log::Info(Format("Per client address: request rate (%v) per second, transfers (%v), waiting specs (%v)",
                   shares.RequestRate > 0 ? Format("%v", shares.RequestRate) : std::string("unbounded"),
                   bound(shares.MaxTransfersPerClient), bound(shares.MaxSpecsPerClient)));
}

// Removes everything in the directory, subdirectories included, so it must hold nothing but these
// lists. Run it before transfers start, or lists still in use would vanish. A directory that does
// not exist is no error.
void cleanUpTempSourceFileList(const Configuration& config) {
  const std::string& dir = config.TransferConfig.SourceFileListTmpDir;
  log::Info(Format("Removing temporary source file list %v", dir));
  if (DeleteFileInDirectory(dir)) {
    throw FatalError(
        Format("Error in deleting source file list temporary directory path (%v)", dir));
  }
}

}  // namespace gw::config
