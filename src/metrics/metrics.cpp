/*
 * Keeps the process-wide Prometheus series and turns them into the text of a scrape. The counting
 * functions reach one shared Metrics object that holds direct pointers to its series: labels known
 * up front cost an array index, while request and exit counts take a mutex for a map lookup.
 * Render collects the registry's families, appends families built on the spot from the caller's
 * Snapshot and from ReadProcessMetrics, and serializes them together. The appended families never
 * enter the registry, so nothing in them carries over to the next scrape. Each TransferStarted
 * needs one TransferEnded after it, since the two move the same gauge up and down.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "metrics/process.h"

// Set by the build for this library (CMakeLists.txt).
#ifndef GW_VERSION
#define GW_VERSION "unknown"
#endif
#ifndef GW_BUILD_TYPE
#define GW_BUILD_TYPE "unknown"
#endif

namespace gw::metrics {
namespace {

namespace prom = prometheus;

#if defined(__clang__)
constexpr const char* kCompiler = __VERSION__;
#else
// GCC's __VERSION__ begins with a bare number, so the name is put in front by joining the two
// literals; Clang's already names the compiler.
constexpr const char* kCompiler = "gcc " __VERSION__;
#endif

// The order is tied to Metrics::Of, which takes index 0 for downloads and 1 for uploads; swapping
// the names here alone would mislabel every transfer series.
constexpr std::string_view kDirectionNames[] = {"download", "upload"};

// The series of one direction. The pointers are borrowed from the registry's families and are null
// only until the Metrics constructor fills them.
struct DirectionMetrics {
  prom::Gauge* active = nullptr;
  prom::Counter* completed = nullptr;
  prom::Counter* failed = nullptr;
  prom::Counter* bytes = nullptr;
  prom::Histogram* duration = nullptr;
};

// Orders (operation, status) keys so that a count finds its counter without
// building a string first.
struct RequestOrder {
  using is_transparent = void;
  using View = std::pair<std::string_view, int>;
  // The view borrows the key's string, so a comparison allocates nothing; it lives only as long as
  // that comparison.
  static View Of(const std::pair<std::string, int>& key) { return {key.first, key.second}; }
  static View Of(const View& key) { return key; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    // Pairs compare by operation first and by status second, so ("a", 500) sorts before ("b",
    // 200).
    return Of(a) < Of(b);
  }
};

// The returned family is owned by the registry, so the reference is good for as long as the
// registry lives.
template <class Metric>
prom::Family<Metric>& Register(prom::Registry& registry, prom::detail::Builder<Metric> builder,
                               const std::string& name, const std::string& help) {
  return builder.Name(name).Help(help).Register(registry);
}

// Every metric counted as it happens. The families whose labels are known
// up front (directions, refusal reasons, store error causes) have all their
// series from the start; requests and exits get theirs on first sight, kept
// here so that later counts skip the family's lookup.
class Metrics {
 public:
  Metrics()
      : requests_(Register(registry_, prom::BuildCounter(), "httpgateway_requests_total",
                           "API requests answered, by operation and the status of the response head.")),
        exits_(Register(registry_, prom::BuildCounter(), "httpgateway_child_exits_total",
                        "Transfer clients ended, by exit status.")) {
    auto& active = Register(registry_, prom::BuildGauge(), "httpgateway_transfers_active", "Transfers running now.");
    auto& completed = Register(registry_, prom::BuildCounter(), "httpgateway_transfers_completed_total",
                               "Transfers that completed.");
    auto& failed = Register(registry_, prom::BuildCounter(), "httpgateway_transfers_failed_total",
                            "Transfers that failed, also after their response head or first message.");
    auto& bytes = Register(registry_, prom::BuildCounter(), "httpgateway_transfer_bytes_total",
                           "Bytes moved by transfers.");
    auto& duration = Register(registry_, prom::BuildHistogram(), "httpgateway_transfer_duration_seconds",
                              "Durations of ended transfers.");
    // Adding each series here, before anything is counted, makes it appear in the first scrape
    // with the value 0.
    for (std::size_t d = 0; d < directions_.size(); ++d) {
      const prom::Labels labels{{"direction", std::string(kDirectionNames[d])}};
      // The braces follow the field order of DirectionMetrics. The bucket bounds must stay in
      // ascending order; the library adds the final +Inf bucket itself.
      directions_[d] = {&active.Add(labels), &completed.Add(labels), &failed.Add(labels), &bytes.Add(labels),
                        &duration.Add(labels, prom::Histogram::BucketBoundaries(std::begin(kDurationBuckets),
                                                                                std::end(kDurationBuckets)))};
    }
    auto& refusals = Register(registry_, prom::BuildCounter(), "httpgateway_refusals_total",
                              "Requests refused before their transfer could start, by reason.");
    for (std::size_t r = 0; r < refusals_.size(); ++r) {
      // Position r matches Refusal::index(), as both come from kRefusalReasons; Refused relies on
      // this to index without a search. The store error causes below work the same way.
      refusals_[r] = &refusals.Add({{"reason", std::string(kRefusalReasons[r])}});
    }
    auto& store_errors = Register(registry_, prom::BuildCounter(), "httpgateway_spec_store_errors_total",
                                  "Failures between the gateway and its shared spec store, by cause.");
    for (std::size_t c = 0; c < store_errors_.size(); ++c) {
      store_errors_[c] = &store_errors.Add({{"cause", std::string(kStoreErrorCauses[c])}});
    }
  }

  DirectionMetrics& Of(Direction direction) { return directions_[direction == Direction::kDownload ? 0 : 1]; }
  prom::Counter& Refused(Refusal reason) { return *refusals_[reason.index()]; }
  prom::Counter& StoreError(StoreErrorCause cause) { return *store_errors_[cause.index()]; }

  prom::Counter& Request(std::string_view operation, int status) {
    // Covers both the lookup and the insertion, so two threads that meet a new pair together
    // cannot both add it. The caller increments after the lock is released, which is fine because
    // the counter is atomic and no series is ever removed.
    std::lock_guard lock(mutex_);
    auto it = request_counters_.find(RequestOrder::View(operation, status));
    if (it == request_counters_.end()) {
      prom::Counter& counter =
          requests_.Add({{"operation", std::string(operation)}, {"status", std::to_string(status)}});
      // The map key owns a copy of the operation, since the caller's view may not outlive the
      // call.
      it = request_counters_.emplace(std::pair(std::string(operation), status), &counter).first;
    }
    return *it->second;
  }

  prom::Counter& Exit(std::string_view status) {
    std::lock_guard lock(mutex_);
    // std::less<> lets the map compare its strings with the view directly, so a status seen before
    // is found without an allocation.
    auto it = exit_counters_.find(status);
    if (it == exit_counters_.end()) {
      prom::Counter& counter = exits_.Add({{"status", std::string(status)}});
      it = exit_counters_.emplace(std::string(status), &counter).first;
    }
    return *it->second;
  }

  std::vector<prom::MetricFamily> Collect() const { return registry_.Collect(); }

 private:
  // Must stay declared before the family references: members are initialised in declaration order,
  // and the constructor registers families in this registry.
  prom::Registry registry_;
  prom::Family<prom::Counter>& requests_;
  prom::Family<prom::Counter>& exits_;
  std::array<DirectionMetrics, 2> directions_;
  std::array<prom::Counter*, Refusal::size()> refusals_{};
  std::array<prom::Counter*, StoreErrorCause::size()> store_errors_{};
  std::mutex mutex_;
  std::map<std::pair<std::string, int>, prom::Counter*, RequestOrder> request_counters_;
  std::map<std::string, prom::Counter*, std::less<>> exit_counters_;
};

// The first call builds the object, and the language makes that initialisation safe when several
// threads arrive at once.
Metrics& metrics() {
  // Never destroyed: threads may count while the process exits.
  static Metrics* const instance = new Metrics;
  return *instance;
}

// One family of a single sample, for what is read at scrape time.
void Add(std::vector<prom::MetricFamily>& out, std::string name, std::string help, prom::MetricType type,
         double value, std::vector<prom::ClientMetric::Label> labels = {}) {
  prom::ClientMetric sample;
  sample.label = std::move(labels);
  // A sample has a separate field for each metric type, and the serializer reads the one that the
  // family's type names. Anything but a counter lands in the gauge field, so this helper suits
  // only those two types.
  if (type == prom::MetricType::Counter) {
    sample.counter.value = value;
  } else {
    sample.gauge.value = value;
  }
  out.push_back({std::move(name), std::move(help), type, {std::move(sample)}});
}

void AddGauge(std::vector<prom::MetricFamily>& out, std::string name, std::string help, double value) {
  Add(out, std::move(name), std::move(help), prom::MetricType::Gauge, value);
}

void AddSnapshot(std::vector<prom::MetricFamily>& out, const Snapshot& snapshot) {
  // Tests whether a number is present, not its value: an empty store that answered gives up 1 and
  // entries 0, while one that did not answer gives up 0 and no entries family.
  AddGauge(out, "httpgateway_spec_store_up",
           "Whether the spec store answered this scrape (1) or not (0); the in-memory store always does.",
           snapshot.store_entries ? 1 : 0);
  if (snapshot.store_entries) {
    AddGauge(out, "httpgateway_spec_store_entries", "Transfer specs waiting in the store.",
             static_cast<double>(*snapshot.store_entries));
  }
  if (snapshot.store_entries_max) {
    AddGauge(out, "httpgateway_spec_store_entries_max", "The bound on specs waiting in the in-memory store.",
             static_cast<double>(*snapshot.store_entries_max));
  }
  AddGauge(out, "httpgateway_transfer_slots_max", "The bound on transfers running at once.",
           static_cast<double>(snapshot.transfer_slots));
  AddGauge(out, "httpgateway_transfer_slots_in_use",
           "Places for concurrent transfers taken now (from before a transfer client starts until it is reaped).",
           static_cast<double>(snapshot.transfer_slots_in_use));
  Add(out, "httpgateway_build_info", "The gateway's build: always 1, the facts in its labels.",
      prom::MetricType::Gauge, 1,
      {{"build_type", GW_BUILD_TYPE}, {"compiler", kCompiler}, {"version", GW_VERSION}});
}

void AddProcess(std::vector<prom::MetricFamily>& out) {
  const ProcessMetrics process = ReadProcessMetrics();
  // The four values from stat appear together or not at all; the descriptor counts below are each
  // optional by themselves, so a failed reading leaves a gap instead of a false 0.
  if (process.stat) {
    Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        prom::MetricType::Counter, process.stat->cpu_seconds);
    AddGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
             process.stat->resident_memory_bytes);
    AddGauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
             process.stat->virtual_memory_bytes);
    AddGauge(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
             process.stat->start_time_seconds);
  }
  if (process.open_fds) AddGauge(out, "process_open_fds", "Number of open file descriptors.", *process.open_fds);
  if (process.max_fds) AddGauge(out, "process_max_fds", "Maximum number of open file descriptors.", *process.max_fds);
}

}  // namespace

void CountRequest(std::string_view operation, int status) { metrics().Request(operation, status).Increment(); }

void TransferStarted(Direction direction) { metrics().Of(direction).active->Increment(); }

// Expects an earlier TransferStarted for the same direction, or the active gauge drops below the
// true number. The duration is in seconds whatever unit the caller holds: 7000 ms converts to 7.0,
// which falls in the bucket bounded by 15.
void TransferEnded(Direction direction, bool succeeded, std::chrono::duration<double> took) {
  DirectionMetrics& m = metrics().Of(direction);
  m.active->Decrement();
  (succeeded ? m.completed : m.failed)->Increment();
  m.duration->Observe(took.count());
}

void CountBytes(Direction direction, uint64_t bytes) {
  // Counters hold doubles, so the total is exact up to 2^53 bytes, and larger totals are rounded.
  metrics().Of(direction).bytes->Increment(static_cast<double>(bytes));
}

void CountChildExit(std::string_view status) { metrics().Exit(status).Increment(); }

void CountRefusal(Refusal reason) { metrics().Refused(reason).Increment(); }

void CountStoreError(StoreErrorCause cause) { metrics().StoreError(cause).Increment(); }

std::string Render(const Snapshot& snapshot) {
  // A fresh vector for this scrape, which the two calls below extend. Their family names must
  // differ from the registered ones, because the text format allows a metric name only one group.
  std::vector<prom::MetricFamily> families = metrics().Collect();
  AddSnapshot(families, snapshot);
  AddProcess(families);
  return prom::TextSerializer().Serialize(families);
}

}  // namespace gw::metrics
