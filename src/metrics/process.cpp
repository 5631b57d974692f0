/*
 * Gathers the figures of the running process from the text the kernel offers under /proc and from
 * its resource limits. ReadProcessMetrics does the reading and hands the text to the two parsers,
 * which open no file themselves. The boot time that ParseBootTime finds is an input of
 * ParseProcessStat, so without it the whole stat group stays empty, while the descriptor figures
 * are gathered regardless.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace gw::metrics {
namespace {

std::optional<double> Number(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: from_chars would take 12 from "12x", but end then stops
  // short and the result is empty.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read to the end rather than by size, since files under /proc report a size of zero.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// Descriptors open now, less the one that lists them.
std::optional<double> OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const std::string own = std::to_string(dirfd(dir));
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != own) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

std::optional<ProcessStat> ParseProcessStat(std::string_view stat, double ticks_per_second, double page_size,
                                            double boot_time_seconds) {
  const std::size_t name_end = stat.rfind(')');
  // The tick rate is a divisor below, and sysconf reports failure as -1, which ends here too.
  if (name_end == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  // fields[0] is field 3 of proc(5) (the state), so field n is fields[n - 3].
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(name_end + 1);
  // Fields 3 to 24 make 22 entries; the last one needed, the resident pages, is fields[21].
  while (fields.size() < 22) {
    const std::size_t begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    // The last field may have no blank after it; npos is then cut down to the length of the rest.
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 22) return std::nullopt;
  const auto utime = Number(fields[14 - 3]);
  const auto stime = Number(fields[15 - 3]);
  const auto start = Number(fields[22 - 3]);
  const auto vsize = Number(fields[23 - 3]);
  const auto rss = Number(fields[24 - 3]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  ProcessStat result;
  result.cpu_seconds = (*utime + *stime) / ticks_per_second;
  // The start is counted in ticks since boot: boot time 1000 and 250 ticks at 100 per second give
  // 1002.5.
  result.start_time_seconds = boot_time_seconds + *start / ticks_per_second;
  result.virtual_memory_bytes = *vsize;
  result.resident_memory_bytes = *rss * page_size;
  return result;
}

std::optional<double> ParseBootTime(std::string_view proc_stat) {
  std::istringstream lines{std::string(proc_stat)};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("btime ", 0) == 0) return Number(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

ProcessMetrics ReadProcessMetrics() {
  ProcessMetrics metrics;
  // The boot time does not change while the process runs.
  static const std::optional<double> boot_time = [] {
    const auto text = ReadFile("/proc/stat");
    return text ? ParseBootTime(*text) : std::nullopt;
  }();
  const auto stat = ReadFile("/proc/self/stat");
  if (stat && boot_time) {
    metrics.stat = ParseProcessStat(*stat, static_cast<double>(sysconf(_SC_CLK_TCK)),
                                    static_cast<double>(sysconf(_SC_PAGESIZE)), *boot_time);
  }
  metrics.open_fds = OpenDescriptors();
  rlimit limit{};
  // An unlimited soft limit has no number to report, so max_fds stays empty.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    metrics.max_fds = static_cast<double>(limit.rlim_cur);
  }
  return metrics;
}

}  // namespace gw::metrics
