// The gateway's metrics for operators, process-wide like the logger: every
// layer counts what it sees (answered and refused requests, transfers, bytes,
// children's exits, spec store errors); the admin listener renders them, with
// what it reads when it is scraped (the spec store, the transfer bound, the
// process), as Prometheus text. The registry is prometheus-cpp's. Counting on
// the byte path is one atomic update and takes no lock; every function is
// safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace gw::metrics {

enum class Direction { kDownload, kUpload };

// One answered request of an API operation (its operation id) with the
// status of its response head: a download broken off after a 200 head
// counts as 200 here (the client got that status) and as failed in the
// transfers (TransferEnded).
void CountRequest(std::string_view operation, int status);
// A transfer client started; TransferEnded once when it is over, as failed
// also when the response or session broke after it had begun.
void TransferStarted(Direction direction);
void TransferEnded(Direction direction, bool succeeded, std::chrono::duration<double> took);
// Bytes moved: a download's body written to its client, an upload's stream
// written into its transfer client.
void CountBytes(Direction direction, uint64_t bytes);
// How a transfer client ended: "0".."255" for an exit status, "signal" when a
// signal ended it, "unknown" when it could not be awaited.
void CountChildExit(std::string_view status);

// One value of the closed set of label values kNames, named by a string
// literal that the compiler looks up: a name outside the set does not
// compile. The sets stay small and fixed, so that a label never grows with
// what clients send, and each value is exported from the start (at 0).
template <const auto& kNames>
class OneOf {
 public:
  consteval OneOf(const char* name) : index_(Find(name)) {}  // NOLINT: implicit on purpose
  constexpr std::size_t index() const { return index_; }
  constexpr std::string_view name() const { return kNames[index_]; }
  static constexpr std::size_t size() { return std::size(kNames); }

 private:
  static consteval std::size_t Find(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (kNames[i] == name) return i;
    }
    // Reached only for a name outside the set, which then is no constant.
    throw "not a name of this label's set";
  }
  std::size_t index_;
};

// Why a request was refused before its transfer could start: each is
// answered 503 (an upload gets the session's error message with status 503),
// but client_rate, which is answered 429 before the operation runs.
// A new reason is one line here, and one in the README's list.
inline constexpr std::string_view kRefusalReasons[] = {
    "store_unavailable",  // the shared spec store did not answer, or answered an error
    "store_full",         // the in-memory spec store holds transferconfig.spec_store_max_entries specs
                          // or transferconfig.spec_store_max_bytes bytes
    "transfer_bound",     // transferconfig.max_concurrent_transfers transfers run already
    "file_list_full",     // the source file lists would hold transferconfig.source_file_list_max_bytes
    "client_transfer_bound",  // the client address runs transferconfig.max_transfers_per_client already
    "client_spec_bound",      // the client address has transferconfig.max_specs_per_client specs waiting
    "client_rate",            // the client address's requests went beyond serverconfig.client_request_rate
};
using Refusal = OneOf<kRefusalReasons>;
void CountRefusal(Refusal reason);

// What went wrong between the gateway and a shared spec store, one count per
// event: a connection that breaks counts once, however many commands were
// waiting on it (their requests count as refusals).
inline constexpr std::string_view kStoreErrorCauses[] = {
    "connect",  // no connection could be made (name not resolved, refused, unreachable)
    "lost",     // an open connection was closed by the server or broke
    "timeout",  // a command had no answer in time; its connection is given up
    "auth",     // the server wants credentials, or refused them or a command for their user
    "reply",    // any other error answer, or an answer the gateway does not expect
};
using StoreErrorCause = OneOf<kStoreErrorCauses>;
void CountStoreError(StoreErrorCause cause);

// What the admin listener reads at each scrape, beside the counters.
struct Snapshot {
  // The specs waiting in the spec store; nothing when the store did not
  // answer, which httpgateway_spec_store_up tells (the entries are left out
  // then rather than given a value nobody measured).
  std::optional<int64_t> store_entries;
  // The bound of the in-memory store; nothing for a shared store.
  std::optional<int64_t> store_entries_max;
  // The bound on concurrent transfers, and the places taken now.
  int64_t transfer_slots = 0;
  int64_t transfer_slots_in_use = 0;
};

// Every metric in the Prometheus text format (0.0.4): the counters, the
// snapshot, the process's own metrics (from /proc) and the build.
std::string Render(const Snapshot& snapshot);

// Upper bounds (seconds) of the transfer duration histogram's buckets.
inline constexpr double kDurationBuckets[] = {0.1, 0.5, 1, 5, 15, 60, 300, 1800, 3600};

}  // namespace gw::metrics
