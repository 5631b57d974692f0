/*
 * Fetches a secret from one of three places: its plain key, a file named by a companion key, or a
 * systemd credential file. getSecret gathers the two key values and the credentials directory,
 * ResolveSecret refuses a secret given twice and picks the source, and ReadSecretFile reads the
 * bytes. The errors raised here name the source, not the content.
 */
#include "config/secret.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/checks.h"
#include "config/loader.h"
#include "log/logger.h"

namespace gw::config {
namespace {

using log::FatalError;

[[noreturn]] void Unreadable(std::string_view source, const std::string& path, std::string_view reason) {
  throw FatalError(Format("Invalid secret in gateway configuration. The file (%v) named by %v cannot be used: %v. "
                          "Program Exit.",
                          path, source, reason));
}

std::string CredentialSource(const SecretSetting& setting) {
  return Format("the systemd credential (%v) of %v", setting.credential, setting.key);
}

}  // namespace

std::string SecretFileKey(std::string_view key) { return std::string(key) + "_file"; }

std::string ReadSecretFile(const std::string& path, std::string_view source) {
  // O_NOCTTY keeps a path that names a terminal from making it the controlling terminal of the
  // process.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) Unreadable(source, path, std::strerror(errno));
  std::string content;
  char buf[4096];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Kept aside because close may change errno before the error is reported.
    if (n < 0) error = errno;
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // One byte beyond the bound (a final line feed) tells an over-long file.
    if (content.size() > kMaxSecretBytes + 1) break;
  }
  ::close(fd);
  if (error != 0) Unreadable(source, path, std::strerror(error));
  // Only one line feed goes; a carriage return before it stays part of the secret.
  if (content.ends_with('\n')) content.pop_back();
  // Tested after the line feed is gone: 65536 bytes plus a line feed pass. If the loop stopped
  // early, at least 65538 bytes are held, so the test fails either way.
  if (content.size() > kMaxSecretBytes) {
    Unreadable(source, path, Format("it holds more than %v bytes", kMaxSecretBytes));
  }
  if (content.find('\0') != std::string::npos) Unreadable(source, path, "it holds a NUL byte");
  return content;
}

std::string ResolveSecret(const SecretSetting& setting, std::string_view plain, std::string_view file,
                          const char* credentials_dir) {
  const std::string file_key = SecretFileKey(setting.key);
  std::string credential_path;
  if (credentials_dir != nullptr && *credentials_dir != '\0') {
    credential_path = JoinClean(credentials_dir, setting.credential);
    // A credential that is not found counts as not given, not as an error.
    if (!Stat(credential_path)) credential_path.clear();
  }
  const auto conflict = [&](std::string_view first, std::string_view second) {
    throw FatalError(Format("Invalid secret in gateway configuration. The secret of %v is given twice, by %v "
                            "and by %v: keep one of them. Program Exit.",
                            setting.key, first, second));
  };
  const std::string credential = CredentialSource(setting);
  // All pairs are tested before a file is read, so a conflict is reported even if the file is
  // unreadable.
  if (!plain.empty() && !file.empty()) conflict(setting.key, file_key);
  if (!plain.empty() && !credential_path.empty()) conflict(setting.key, credential);
  if (!file.empty() && !credential_path.empty()) conflict(file_key, credential);

  if (!plain.empty()) return std::string(plain);
  const std::string path = !file.empty() ? std::string(file) : credential_path;
  if (path.empty()) return {};
  // Must follow the same choice as `path`, or messages would name the wrong source.
  const std::string& source = !file.empty() ? file_key : credential;
  std::string secret = ReadSecretFile(path, source);
  log::Info(Format("Key (%v) read from the file (%v) named by %v", setting.key, path, source));
  return secret;
}

// Both keys are looked up even when the first has a value, so that ResolveSecret can notice a
// conflict.
std::string getSecret(const Properties& defaults, const Properties& overrides, const SecretSetting& setting) {
  const std::string plain = getValue(defaults, overrides, setting.key);
  const std::string file = getValue(defaults, overrides, SecretFileKey(setting.key));
  return ResolveSecret(setting, plain, file, std::getenv("CREDENTIALS_DIRECTORY"));
}

}  // namespace gw::config
