// Google Benchmark's console table, keeping each benchmark's CPU time per
// iteration so that a bench can print its figures as ratios to its
// baselines afterwards.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace gw::bench {

class CpuTimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        cpu_ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Benchmark name -> CPU nanoseconds per iteration, of the runs so far.
  const std::map<std::string, double>& cpu_ns() const { return cpu_ns_; }

 private:
  std::map<std::string, double> cpu_ns_;
};

}  // namespace gw::bench
