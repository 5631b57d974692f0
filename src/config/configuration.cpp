#include "config/configuration.h"

#include <utility>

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

}  // namespace gw::config
