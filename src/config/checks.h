// Start-up checks of the loaded configuration, the settings derived from it
// (default cross-origin list, client executable path), and the small file
// operations they use. The configure* groups work on the record they are
// given and throw log::FatalError for a condition that ends the start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/node_allowlist.h"
#include "config/configuration.h"

namespace gw::config {

// False only when the path does not exist (ENOENT); true when it exists and
// when the query fails for any other reason (e.g. permission denied).
bool Stat(const std::string& path);

// Creates the directory with its missing parents (mode 0777 before the
// umask) when Stat(path) is false. Throws FatalError on failure. An existing
// path is left alone, even a file. A non-empty `hint` (a sentence naming the
// key to set) follows the message, so that an operator knows what to change.
void CreateDirIsNotExist(const std::string& path, std::string_view hint = {});

// Throws FatalError when Stat(path) is false; `default_location` only
// appears in the message, and a non-empty `hint` follows it.
void VerifyFile(const std::string& path, std::string_view default_location, std::string_view hint = {});

// Removes every entry of `dir` in name order (a subdirectory with all that
// is beneath it); the directory itself stays. Nothing to do when Stat(dir)
// is false. Returns the listing error or the first removal error (later
// entries then stay).
std::optional<std::string> DeleteFileInDirectory(const std::string& dir);

// `dir` joined with `name`, cleaned (repeated and trailing slashes, "." and
// ".." resolved lexically).
std::string JoinClean(std::string_view dir, std::string_view name);

// Scheme (with the TLS files for https), host, port, cross-origin list and
// inbound data timeout.
void configureServer(Configuration& config);
// Client directory, client executable path (VexaConfig.ExecutablePath),
// client log directory, the executable, the private key and "orvane.conf".
void configureVexa(Configuration& config);
// Rate caps, policy cap, source file list directory, ZIP compression,
// passphrase, management server port, the bound on concurrent transfers,
// the spec store and the node allowlist.
void configureTranferManager(const Configuration& config);
// The node allowlist of transferconfig.allowed_hosts and
// transferconfig.allowed_ports. Throws FatalError naming the key and the
// malformed entry.
base::NodeAllowlist AllowedNodes(const TransferConfig& transfer);
// --- Per-client shares ---
// The trusted proxies of serverconfig.trusted_proxies: addresses and CIDR
// ranges only. Throws FatalError naming the key and the malformed entry.
base::HostAllowlist TrustedProxies(const ClientShareConfig& shares);
// The trusted proxies, the forwarded header (X-Forwarded-For or Forwarded),
// the request rate and burst and the bounds per client, logged. Throws
// FatalError for a value out of range.
void configureClientShares(const Configuration& config);

// Empties the source file list directory.
void cleanUpTempSourceFileList(const Configuration& config);

}  // namespace gw::config
