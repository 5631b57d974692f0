// The standard metrics of the process itself (CPU time, memory, descriptors,
// start time) as Prometheus clients export them on Linux: read from /proc
// when the metrics are scraped, so that they cost nothing in between.
#pragma once

#include <optional>
#include <string_view>

namespace gw::metrics {

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
  double cpu_seconds = 0;            // user and system time, children not included
  double start_time_seconds = 0;     // since the Unix epoch
  double virtual_memory_bytes = 0;
  double resident_memory_bytes = 0;
};

// Parses the text of /proc/<pid>/stat. The command name in parentheses may
// hold blanks and parentheses itself, so the fields are counted from its
// last ")". Nothing when a field is missing or not a number.
std::optional<ProcessStat> ParseProcessStat(std::string_view stat, double ticks_per_second, double page_size,
                                            double boot_time_seconds);
// The boot time (seconds since the epoch) from the text of /proc/stat.
std::optional<double> ParseBootTime(std::string_view proc_stat);

struct ProcessMetrics {
  std::optional<ProcessStat> stat;
  std::optional<double> open_fds;
  std::optional<double> max_fds;  // the soft limit
};

// This process's figures now; a figure that cannot be read is left out.
ProcessMetrics ReadProcessMetrics();

}  // namespace gw::metrics
