#include "config/configuration.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <ostream>
#include <utility>

#include "base/format.h"

namespace gw::config {
namespace {
std::string g_executable_dir;
}  // namespace

const std::string& ExecutableDir() { return g_executable_dir; }
void SetExecutableDir(std::string dir) { g_executable_dir = std::move(dir); }

int64_t DefaultMaxConcurrentTransfers() {
  rlimit limit{};
  int64_t descriptors = 1024;  // the usual soft limit, should the query fail
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    descriptors = limit.rlim_cur == RLIM_INFINITY
                      ? std::numeric_limits<int32_t>::max()
                      : static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int32_t>::max()));
  }
  const int64_t reserve = std::max<int64_t>(64, descriptors / 4);
  return std::max<int64_t>(1, (descriptors - reserve) / kDescriptorsPerTransfer);
}

int64_t MaxConcurrentTransfers(const TransferConfig& transfer) {
  const int64_t configured = transfer.MaxConcurrentTransfers;
  if (configured > 0) return configured;
  static const int64_t derived = DefaultMaxConcurrentTransfers();
  return derived;
}

std::optional<HostPort> ParseHostPort(std::string_view text) {
  HostPort parsed;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    parsed.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    parsed.host = std::string(text.substr(0, colon));
    if (parsed.host.find(':') != std::string::npos) return std::nullopt;
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (parsed.host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value > 65535) {
    return std::nullopt;
  }
  parsed.port = static_cast<uint16_t>(value);
  return parsed;
}

std::optional<RedisAddress> ParseRedisAddress(std::string_view url) {
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  RedisAddress parsed;
  const std::size_t slash = url.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view db = url.substr(slash + 1);
    auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), parsed.db);
    if (db.empty() || ec != std::errc() || end != db.data() + db.size() || parsed.db < 0) return std::nullopt;
    url = url.substr(0, slash);
  }
  std::optional<HostPort> address = ParseHostPort(url);
  if (!address || address->port == 0) return std::nullopt;
  parsed.host = std::move(address->host);
  parsed.port = address->port;
  return parsed;
}

std::ostream& operator<<(std::ostream& out, const ServerConfiguration& c) {
  out << '{' << c.Cert << ' ' << c.Key << ' ' << c.Scheme << ' ' << c.Host << ' ' << c.Port << " [";
  for (std::size_t i = 0; i < c.Cors.size(); ++i) out << (i > 0 ? " " : "") << c.Cors[i];
  return out << "] " << c.InboundDataTimeout << '}';
}

std::ostream& operator<<(std::ostream& out, const VexaConfiguration& c) {
  return out << '{' << c.Dir << ' ' << c.PrivateKeyPath << ' ' << ToText(c.DebugEnabled) << ' '
             << c.LogDir << ' ' << c.DestinationRoot << ' ' << ToText(c.SendStdioTarTotalBytesAndFiles)
             << '}';
}

std::ostream& operator<<(std::ostream& out, const TransferConfig& c) {
  return out << Format(
             "TransferConfig: ZipCompression - (%v),SourceFileListTmpDir - (%v), CapTransferPolicy - "
             "(%v), CapMaxTransferRate - (%v), CapMinTransferRate (%v), ManagementServerPort (%v)",
             c.ZipCompression, c.SourceFileListTmpDir, c.CapTransferPolicy, c.CapMaxTransferRate,
             c.CapMinTransferRate, c.ManagementServerPort);
}

}  // namespace gw::config
