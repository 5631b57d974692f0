#include "metrics/metrics.h"

#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <utility>

#include "base/format.h"

namespace gw::metrics {
namespace {

constexpr std::size_t kBuckets = std::size(kDurationBuckets);

struct DirectionCounters {
  std::atomic<int64_t> active{0};
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> bytes{0};
  // Durations: per bucket (not cumulative; summed when rendered), sum, count.
  std::array<std::atomic<uint64_t>, kBuckets + 1> buckets{};
  std::atomic<double> seconds{0};
};

struct Registry {
  std::array<DirectionCounters, 2> directions;
  std::mutex mutex;
  std::map<std::pair<std::string, int>, uint64_t> requests;
  std::map<std::string, uint64_t> exits;
};

Registry& registry() {
  // Never destroyed: threads may count while the process exits.
  static Registry* const instance = new Registry;
  return *instance;
}

DirectionCounters& Of(Direction direction) {
  return registry().directions[direction == Direction::kDownload ? 0 : 1];
}

constexpr std::string_view kDirectionNames[] = {"download", "upload"};

// Shortest text that reads back as the same double.
std::string Number(double value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::string("NaN");
}

void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += Format("# HELP %v %v\n# TYPE %v %v\n", name, help, name, type);
}

// Label values here are operation ids, numbers and fixed words: nothing to escape.
template <class Value>
void PerDirection(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                  Value value) {
  Header(out, name, type, help);
  for (std::size_t d = 0; d < 2; ++d) {
    out += Format("%v{direction=\"%v\"} %v\n", name, kDirectionNames[d], value(registry().directions[d]));
  }
}

}  // namespace

void CountRequest(std::string_view operation, int status) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.requests[{std::string(operation), status}];
}

void TransferStarted(Direction direction) { ++Of(direction).active; }

void TransferEnded(Direction direction, bool succeeded, std::chrono::duration<double> took) {
  DirectionCounters& c = Of(direction);
  --c.active;
  ++(succeeded ? c.completed : c.failed);
  std::size_t bucket = 0;
  while (bucket < kBuckets && took.count() > kDurationBuckets[bucket]) ++bucket;
  ++c.buckets[bucket];
  double seconds = c.seconds.load();
  while (!c.seconds.compare_exchange_weak(seconds, seconds + took.count())) {
  }
}

void CountBytes(Direction direction, uint64_t bytes) { Of(direction).bytes += bytes; }

void CountChildExit(std::string_view status) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.exits[std::string(status)];
}

std::string Render(std::optional<int64_t> store_size) {
  Registry& r = registry();
  std::string out;
  {
    std::lock_guard lock(r.mutex);
    Header(out, "httpgateway_requests_total", "counter", "API requests answered, by operation and status.");
    for (const auto& [key, count] : r.requests) {
      out += Format("httpgateway_requests_total{operation=\"%v\",status=\"%v\"} %v\n", key.first, key.second,
                    count);
    }
    Header(out, "httpgateway_child_exits_total", "counter", "Transfer clients ended, by exit status.");
    for (const auto& [status, count] : r.exits) {
      out += Format("httpgateway_child_exits_total{status=\"%v\"} %v\n", status, count);
    }
  }
  PerDirection(out, "httpgateway_transfers_active", "gauge", "Transfers running now.",
               [](const DirectionCounters& c) { return c.active.load(); });
  PerDirection(out, "httpgateway_transfers_completed_total", "counter", "Transfers that completed.",
               [](const DirectionCounters& c) { return c.completed.load(); });
  PerDirection(out, "httpgateway_transfers_failed_total", "counter", "Transfers that failed.",
               [](const DirectionCounters& c) { return c.failed.load(); });
  PerDirection(out, "httpgateway_transfer_bytes_total", "counter", "Bytes moved by transfers.",
               [](const DirectionCounters& c) { return c.bytes.load(); });
  Header(out, "httpgateway_transfer_duration_seconds", "histogram", "Durations of ended transfers.");
  for (std::size_t d = 0; d < 2; ++d) {
    const DirectionCounters& c = r.directions[d];
    uint64_t cumulative = 0;
    for (std::size_t b = 0; b <= kBuckets; ++b) {
      cumulative += c.buckets[b].load();
      const std::string le = b < kBuckets ? Number(kDurationBuckets[b]) : std::string("+Inf");
      out += Format("httpgateway_transfer_duration_seconds_bucket{direction=\"%v\",le=\"%v\"} %v\n",
                    kDirectionNames[d], le, cumulative);
    }
    out += Format("httpgateway_transfer_duration_seconds_sum{direction=\"%v\"} %v\n", kDirectionNames[d],
                  Number(c.seconds.load()));
    out += Format("httpgateway_transfer_duration_seconds_count{direction=\"%v\"} %v\n", kDirectionNames[d],
                  cumulative);
  }
  if (store_size) {
    Header(out, "httpgateway_spec_store_entries", "gauge", "Transfer specs waiting in the store.");
    out += Format("httpgateway_spec_store_entries %v\n", *store_size);
  }
  return out;
}

}  // namespace gw::metrics
