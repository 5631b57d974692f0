// The cost of counting on the transfer paths: metrics::CountBytes (called
// per write of a download's body and of an upload's stream) and
// metrics::CountRequest (per answered request), each beside the anchor, a
// plain atomic add on an integer, measured in the same run, with one thread
// and with two threads counting at once. Prints Google Benchmark's table,
// then each figure as a ratio to the anchor with the same threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cpu_times_reporter.h"
#include "metrics/metrics.h"

namespace {

std::atomic<uint64_t> anchor_bytes{0};

void Anchor(benchmark::State& state) {
  for (auto _ : state) anchor_bytes.fetch_add(65536);
}

void CountBytes(benchmark::State& state) {
  for (auto _ : state) gw::metrics::CountBytes(gw::metrics::Direction::kDownload, 65536);
}

void CountRequest(benchmark::State& state) {
  for (auto _ : state) gw::metrics::CountRequest("getFileDownload", 200);
}

BENCHMARK(Anchor)->Threads(1)->Threads(2);
BENCHMARK(CountBytes)->Threads(1)->Threads(2);
BENCHMARK(CountRequest)->Threads(1)->Threads(2);

// Each figure as a ratio to the anchor with the same threads.
void PrintRatios(const std::map<std::string, double>& cpu_ns) {
  for (const auto& [name, ns] : cpu_ns) {
    const std::string threads = name.substr(name.find('/'));
    const auto anchor = cpu_ns.find("Anchor" + threads);
    if (anchor == cpu_ns.end() || name.starts_with("Anchor")) continue;
    std::printf("%-24s %7.2f ns  %5.2f x anchor (%.2f ns)\n", name.c_str(), ns, ns / anchor->second,
                anchor->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gw::bench::CpuTimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter.cpu_ns());
  benchmark::Shutdown();
  return 0;
}
