#include "log/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace gw::log {
namespace {
std::mutex g_mutex;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void Write(Level level, std::string_view message, Fields fields, const std::source_location&) {
  if (level > Level::Info) return;
  std::string line = "level=" + std::string(LevelName(level)) + " msg=" + Quote(message);
  for (const auto& f : fields) line += " " + f.key + "=" + Quote(f.value);
  line += '\n';
  {
    std::lock_guard lock(g_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (level <= Level::Fatal) std::exit(1);
}

void Entry::Fatal(std::string_view message) const {
  Write(Level::Fatal, message, fields_, where_);
  std::exit(1);
}

void Fatal(std::string_view m, std::source_location w) {
  Write(Level::Fatal, m, {}, w);
  std::exit(1);
}

}  // namespace gw::log
