#include "config/configuration.h"

#include <sys/resource.h>

#include <algorithm>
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
