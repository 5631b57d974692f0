#include "config/configuration.h"

#include <ostream>
#include <utility>

#include "log/format.h"

namespace gw::config {
namespace {
Configuration g_config;
std::string g_executable_dir;
std::string g_vexa_path;
}  // namespace

Configuration& MutableConfig() { return g_config; }
const std::string& ExecutableDir() { return g_executable_dir; }
void SetExecutableDir(std::string dir) { g_executable_dir = std::move(dir); }
const std::string& VexaExecutablePath() { return g_vexa_path; }
void SetVexaExecutablePath(std::string path) { g_vexa_path = std::move(path); }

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
