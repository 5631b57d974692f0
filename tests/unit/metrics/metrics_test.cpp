#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

namespace gw::metrics {
namespace {

using Seconds = std::chrono::duration<double>;

// The samples of a rendering, "name{labels}" -> value.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// The registry is the process's: this test owns it (its own executable).
TEST(Metrics, RenderedCountersFollowWhatWasCounted) {
  CountRequest("getFileDownload", 200);
  CountRequest("getFileDownload", 200);
  CountRequest("getFileDownload", 503);
  CountChildExit("0");
  CountChildExit("signal");
  for (double took : {0.05, 0.1, 0.7, 4000.0}) {
    TransferStarted(Direction::kDownload);
    TransferEnded(Direction::kDownload, took != 0.7, Seconds(took));
  }
  TransferStarted(Direction::kUpload);
  CountBytes(Direction::kDownload, 1000);
  CountBytes(Direction::kDownload, 24);
  CountBytes(Direction::kUpload, 7);

  auto samples = Samples(Render(12));
  const std::map<std::string, std::string> expected = {
      {"httpgateway_requests_total{operation=\"getFileDownload\",status=\"200\"}", "2"},
      {"httpgateway_requests_total{operation=\"getFileDownload\",status=\"503\"}", "1"},
      {"httpgateway_child_exits_total{status=\"0\"}", "1"},
      {"httpgateway_child_exits_total{status=\"signal\"}", "1"},
      {"httpgateway_transfers_active{direction=\"download\"}", "0"},
      {"httpgateway_transfers_active{direction=\"upload\"}", "1"},
      {"httpgateway_transfers_completed_total{direction=\"download\"}", "3"},
      {"httpgateway_transfers_failed_total{direction=\"download\"}", "1"},
      {"httpgateway_transfers_completed_total{direction=\"upload\"}", "0"},
      {"httpgateway_transfer_bytes_total{direction=\"download\"}", "1024"},
      {"httpgateway_transfer_bytes_total{direction=\"upload\"}", "7"},
      // Cumulative buckets; a duration on a bound falls in that bucket.
      {"httpgateway_transfer_duration_seconds_bucket{direction=\"download\",le=\"0.1\"}", "2"},
      {"httpgateway_transfer_duration_seconds_bucket{direction=\"download\",le=\"0.5\"}", "2"},
      {"httpgateway_transfer_duration_seconds_bucket{direction=\"download\",le=\"1\"}", "3"},
      {"httpgateway_transfer_duration_seconds_bucket{direction=\"download\",le=\"3600\"}", "3"},
      {"httpgateway_transfer_duration_seconds_bucket{direction=\"download\",le=\"+Inf\"}", "4"},
      {"httpgateway_transfer_duration_seconds_count{direction=\"download\"}", "4"},
      {"httpgateway_transfer_duration_seconds_count{direction=\"upload\"}", "0"},
      {"httpgateway_spec_store_entries", "12"},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(samples.contains(name));
    EXPECT_EQ(samples[name], value);
  }
  EXPECT_DOUBLE_EQ(std::stod(samples["httpgateway_transfer_duration_seconds_sum{direction=\"download\"}"]),
                   0.05 + 0.1 + 0.7 + 4000.0);
  EXPECT_FALSE(Samples(Render(std::nullopt)).contains("httpgateway_spec_store_entries"));
}

}  // namespace
}  // namespace gw::metrics
