/*
 * Drives the counting functions and the renderer, then reads the rendered text back as a map from
 * sample name to printed value. The counters belong to the process and keep their values from one
 * test to the next, whereas the store and slot figures come from the Snapshot handed to each
 * Render call. The first test therefore expects absolute counts and depends on nothing having
 * touched its series before, while the refusal test compares two renderings. The remaining tests
 * check the figures read from the running process, and feed fixed text to the two parsers behind
 * such figures.
 */
#include "metrics/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/process.h"

namespace gw::metrics {
namespace {

using Seconds = std::chrono::duration<double>;

// The samples of a rendering, "name{labels}" -> value.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last blank, so a label value that itself holds blanks stays part of
    // the name.
    const std::size_t space = line.rfind(' ');
    // A name rendered twice keeps its last value here, so this map cannot show duplicates.
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// Entries without a value stand for a store that could not be read, and a missing maximum for a
// store that has no bound. Zero is a real reading in both places.
Snapshot MakeSnapshot(std::optional<int64_t> entries, std::optional<int64_t> entries_max = std::nullopt,
                      int64_t slots = 0, int64_t slots_in_use = 0) {
  Snapshot snapshot;
  snapshot.store_entries = entries;
  snapshot.store_entries_max = entries_max;
  snapshot.transfer_slots = slots;
  snapshot.transfer_slots_in_use = slots_in_use;
  return snapshot;
}

// The registry is the process's: this test owns it (its own executable).
TEST(Metrics, RenderedCountersFollowWhatWasCounted) {
  CountRequest("getFileDownload", 200);
  CountRequest("getFileDownload", 200);
  CountRequest("getFileDownload", 503);
  CountChildExit("0");
  CountChildExit("signal");
  // Each start is paired with an end, so the active gauge returns to 0. Only the 0.7 s run is
  // reported as failed, which gives 3 completed and 1 failed. Comparing doubles for inequality is
  // exact here because both sides come from the same literal.
  for (double took : {0.05, 0.1, 0.7, 4000.0}) {
    TransferStarted(Direction::kDownload);
    TransferEnded(Direction::kDownload, took != 0.7, Seconds(took));
  }
  // This upload is left open on purpose: it must show as 1 active, with neither a completion nor a
  // duration recorded for it.
  TransferStarted(Direction::kUpload);
  CountBytes(Direction::kDownload, 1000);
  CountBytes(Direction::kDownload, 24);
  CountBytes(Direction::kUpload, 7);

  auto samples = Samples(Render(MakeSnapshot(12)));
  // Worked through for the download buckets: 0.05 and 0.1 give 2 at le 0.1, nothing is added up to
  // 0.5, 0.7 makes 3 at le 1, and 4000 lies beyond 3600, so it shows only under +Inf. The byte
  // counter adds its calls: 1000 + 24 = 1024.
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
    // Presence is asserted first because operator[] would insert an empty string for a missing
    // name and blur the failure.
    ASSERT_TRUE(samples.contains(name));
    EXPECT_EQ(samples[name], value);
  }
  // The sum is compared as a number, not as text, so the test does not depend on how many digits
  // are printed. Failed transfers count too: the total of 4000.85 includes the 0.7 s run.
  EXPECT_DOUBLE_EQ(std::stod(samples["httpgateway_transfer_duration_seconds_sum{direction=\"download\"}"]),
                   0.05 + 0.1 + 0.7 + 4000.0);
  // A default Snapshot has no entry count, and the sample must then be absent, not 0.
  EXPECT_FALSE(Samples(Render({})).contains("httpgateway_spec_store_entries"));
}

// The value of one sample, or nothing when the rendering leaves it out.
std::optional<double> Value(const std::map<std::string, std::string>& samples, const std::string& name) {
  auto it = samples.find(name);
  if (it == samples.end()) return std::nullopt;
  return std::stod(it->second);
}

// Builds the key exactly as a sample with a single label is printed. Nothing is escaped, so the
// value must hold no quote, backslash or line feed.
std::string Labelled(std::string_view name, std::string_view label, std::string_view value) {
  return std::string(name) + "{" + std::string(label) + "=\"" + std::string(value) + "\"}";
}

// Every reason and cause has its series before anything is counted, so that
// an operator's rate() sees the first refusal; counts land on their own
// value only.
TEST(Metrics, RefusalsAndStoreErrorsCountByTheirClosedSets) {
  // This rendering is both the proof that the series exist and the baseline for the differences
  // below, so it has to come before the first count.
  const auto before = Samples(Render({}));
  for (std::string_view reason : kRefusalReasons) {
    SCOPED_TRACE(reason);
    EXPECT_TRUE(before.contains(Labelled("httpgateway_refusals_total", "reason", reason)));
  }
  for (std::string_view cause : kStoreErrorCauses) {
    SCOPED_TRACE(cause);
    EXPECT_TRUE(before.contains(Labelled("httpgateway_spec_store_errors_total", "cause", cause)));
  }

  CountRefusal("store_full");
  CountRefusal("store_full");
  CountRefusal("transfer_bound");
  CountStoreError("timeout");
  CountStoreError("auth");
  CountStoreError("auth");
  const auto after = Samples(Render({}));

  // The series listed with 0 are as important as the others: they show that a count does not spill
  // over to a neighbouring label value.
  const std::map<std::string, double> moved = {
      {Labelled("httpgateway_refusals_total", "reason", "store_full"), 2},
      {Labelled("httpgateway_refusals_total", "reason", "transfer_bound"), 1},
      {Labelled("httpgateway_refusals_total", "reason", "store_unavailable"), 0},
      {Labelled("httpgateway_spec_store_errors_total", "cause", "timeout"), 1},
      {Labelled("httpgateway_spec_store_errors_total", "cause", "auth"), 2},
      {Labelled("httpgateway_spec_store_errors_total", "cause", "connect"), 0},
      {Labelled("httpgateway_spec_store_errors_total", "cause", "lost"), 0},
      {Labelled("httpgateway_spec_store_errors_total", "cause", "reply"), 0},
  };
  for (const auto& [name, delta] : moved) {
    SCOPED_TRACE(name);
    // This tests that both samples are present, not that they are nonzero; a series standing at 0
    // passes.
    ASSERT_TRUE(Value(after, name) && Value(before, name));
    EXPECT_EQ(*Value(after, name) - *Value(before, name), delta);
  }
}

TEST(Metrics, SnapshotTellsTheStoreAndTheTransferBound) {
  struct Case {
    const char* name;
    Snapshot snapshot;
    // Expected to follow from the entry count alone: 1 whenever a count is present, even a count
    // of 0, and 0 when there is none.
    double up;
    std::optional<double> entries;
    std::optional<double> entries_max;
  };
  const Case cases[] = {
      {"in-memory store", MakeSnapshot(5, 100, 8, 3), 1, 5, 100},
      {"empty in-memory store", MakeSnapshot(0, 1, 1, 0), 1, 0, 1},
      {"shared store answering", MakeSnapshot(7, std::nullopt, 2, 2), 1, 7, std::nullopt},
      // Down: the entries are left out rather than given a value nobody read.
      {"shared store down", MakeSnapshot(std::nullopt, std::nullopt, 4, 1), 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = Samples(Render(c.snapshot));
    EXPECT_EQ(Value(samples, "httpgateway_spec_store_up"), c.up);
    // Both sides are optionals, so an absent sample matches only an absent expectation and a
    // rendered 0 cannot pass for one.
    EXPECT_EQ(Value(samples, "httpgateway_spec_store_entries"), c.entries);
    EXPECT_EQ(Value(samples, "httpgateway_spec_store_entries_max"), c.entries_max);
    EXPECT_EQ(Value(samples, "httpgateway_transfer_slots_max"), c.snapshot.transfer_slots);
    EXPECT_EQ(Value(samples, "httpgateway_transfer_slots_in_use"), c.snapshot.transfer_slots_in_use);
  }
}

TEST(Metrics, BuildInfoCarriesTheVersion) {
  const auto samples = Samples(Render({}));
  // The full name depends on the build's own label values, so the sample is found by its prefix.
  const auto info = std::find_if(samples.begin(), samples.end(), [](const auto& sample) {
    return sample.first.starts_with("httpgateway_build_info{");
  });
  ASSERT_NE(info, samples.end());
  EXPECT_EQ(info->second, "1");
  EXPECT_NE(info->first.find("build_type=\""), std::string::npos) << info->first;
  EXPECT_NE(info->first.find("compiler=\""), std::string::npos) << info->first;
  // Set by the build, not the fallback.
  EXPECT_NE(info->first.find("version=\""), std::string::npos) << info->first;
  // The search covers the whole name, so the fallback text fails the test in whichever label it
  // turns up.
  EXPECT_EQ(info->first.find("\"unknown\""), std::string::npos) << info->first;
}

// The process's own figures, checked against what the test can know for
// certain: a descriptor limit it sets, descriptors it opens, its start.
TEST(Metrics, ProcessMetricsFollowTheProcess) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, so the old soft limit can be
  // restored without privileges.
  rlimit lower = old;
  lower.rlim_cur = 777;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
  const auto samples = Samples(Render({}));
  // Restored before anything is checked, so that a failed assertion cannot leave the low limit in
  // place for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &old);

  EXPECT_EQ(Value(samples, "process_max_fds"), 777);
  const auto open_fds = Value(samples, "process_open_fds");
  ASSERT_TRUE(open_fds);
  // Opening descriptors moves the figure by exactly their number.
  std::vector<int> opened;
  for (int i = 0; i < 5; ++i) opened.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(std::all_of(opened.begin(), opened.end(), [](int fd) { return fd >= 0; }));
  // The second rendering has to happen while the five descriptors are still open.
  EXPECT_EQ(Value(Samples(Render({})), "process_open_fds"), *open_fds + 5);
  for (int fd : opened) close(fd);

  const double now = static_cast<double>(std::time(nullptr));
  const auto start = Value(samples, "process_start_time_seconds");
  ASSERT_TRUE(start);
  // Tests run for minutes at most; the boot time is whole seconds.
  EXPECT_LE(*start, now + 1);
  EXPECT_GT(*start, now - 3600);
  // An absent figure counts as 0 and fails. The floor is 1 MiB, well below what a running test
  // program occupies.
  EXPECT_GT(Value(samples, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GT(Value(samples, "process_virtual_memory_bytes").value_or(0),
            Value(samples, "process_resident_memory_bytes").value_or(0));
  // Here 0 is a legitimate reading, so an absent figure is turned into -1 to make it fail.
  EXPECT_GE(Value(samples, "process_cpu_seconds_total").value_or(-1), 0);
}

TEST(ProcessStat, FieldsAreCountedFromTheCommandNamesEnd) {
  // Fields 3..24 of proc(5): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  const std::string fields =
      "S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 4 0 5000 123456789 300 18446744073709551615 1 1\n";
  struct Case {
    const char* name;
    std::string stat;
    bool parsed;
  };
  // The command name may itself hold blanks and parentheses, so only the last closing parenthesis
  // marks where the fields begin. The number after rss is 2^64 - 1, which does not fit a signed
  // 64-bit integer, and it must not spoil the parse.
  const Case cases[] = {
      {"plain name", "1234 (gateway) " + fields, true},
      {"name with blanks and parentheses", "1234 (a) b (c) " + fields, true},
      {"name ending in a parenthesis", "1234 (x)) " + fields, true},
      {"no name", "1234 " + fields, false},
      {"cut short", "1234 (gateway) S 1 2 3 4 5 6 7 8 9 10 250 150\n", false},
      {"not a number", "1234 (gateway) S 1 2 3 4 5 6 7 8 9 10 25x 150 0 0 20 0 4 0 5000 123456789 300 1\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With 100 ticks per second, CPU time is (250 + 150) / 100 = 4 s and the start is the boot
    // time plus 5000 / 100 = 50 s. With pages of 4096 bytes, rss is 300 * 4096 = 1228800 bytes.
    const auto stat = ParseProcessStat(c.stat, 100, 4096, 1'700'000'000);
    ASSERT_EQ(stat.has_value(), c.parsed);
    if (!c.parsed) continue;
    EXPECT_DOUBLE_EQ(stat->cpu_seconds, 4.0);
    EXPECT_DOUBLE_EQ(stat->start_time_seconds, 1'700'000'050);
    EXPECT_DOUBLE_EQ(stat->virtual_memory_bytes, 123456789);
    EXPECT_DOUBLE_EQ(stat->resident_memory_bytes, 300 * 4096);
  }
}

TEST(ProcessStat, BootTimeIsTheBtimeLine) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1'700'000'000);
  // A longer key that merely starts with btime is not taken for it, and a missing line gives no
  // value instead of 0.
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nbtimes 5\n"), std::nullopt);
}

}  // namespace
}  // namespace gw::metrics
