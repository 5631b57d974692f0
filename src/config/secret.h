// Secrets of the configuration (the client key's passphrase, the Redis
// store's password) that need not sit in the properties file: each may come from the
// plain key, from a file another key names, or from a systemd credential.
// Read once, during the start-up's configuration loading (and again by a
// reload); every failure is a log::FatalError naming the key, never the value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/properties.h"

namespace gw::config {

// One secret setting: `key` holds it in plain text, `key` + "_file" names a
// file that holds it, and `credential` is its name among the service's
// systemd credentials (LoadCredential=NAME:PATH puts it at
// $CREDENTIALS_DIRECTORY/NAME).
struct SecretSetting {
  std::string_view key;
  std::string_view credential;
};

inline constexpr SecretSetting kScpPassphrase{"transferconfig.scp_passphrase", "scp_passphrase"};
// The Redis store's password, in place of one written in its address.
inline constexpr SecretSetting kSpecStorePassword{"transferconfig.spec_store_password", "spec_store_password"};

// A secret file holds at most this much; anything longer is no secret but a
// wrong path (a log, a device), refused before it fills memory.
inline constexpr std::size_t kMaxSecretBytes = 64 << 10;

// key + "_file".
std::string SecretFileKey(std::string_view key);

// The content of the secret file at `path` with one trailing line feed
// removed. Throws FatalError naming `source` (the key or credential that
// named the file) and the path when the file cannot be read, holds more than
// kMaxSecretBytes or holds a NUL byte (which no environment value can carry).
std::string ReadSecretFile(const std::string& path, std::string_view source);

// The secret of `setting` from whichever one source gives it: `plain` (the
// plain key's value) when not empty, else the file at `file` (the file key's
// value) when not empty, else the credential file in `credentials_dir` (the
// service's $CREDENTIALS_DIRECTORY; null or empty: none) when it exists, else
// "". Throws FatalError naming both when two sources give it, and as
// ReadSecretFile for a file that cannot be read. Logs which file it read.
std::string ResolveSecret(const SecretSetting& setting, std::string_view plain, std::string_view file,
                          const char* credentials_dir);

// ResolveSecret with the two keys' values of the properties files (the
// override rule of getValue) and the process's $CREDENTIALS_DIRECTORY.
std::string getSecret(const Properties& defaults, const Properties& overrides, const SecretSetting& setting);

}  // namespace gw::config
