// The gateway's counters for operators, process-wide like the logger: every
// layer counts what it sees (answered requests, transfers, bytes, children's
// exits), the admin listener renders them as Prometheus text. Counting takes
// no lock on the byte path; every function is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gw::metrics {

enum class Direction { kDownload, kUpload };

// One answered request of an API operation (its operation id) with its status.
void CountRequest(std::string_view operation, int status);
// A transfer client started; TransferEnded once when it is over.
void TransferStarted(Direction direction);
void TransferEnded(Direction direction, bool succeeded, std::chrono::duration<double> took);
// Bytes moved: a download's body written to its client, an upload's stream
// written into its transfer client.
void CountBytes(Direction direction, uint64_t bytes);
// How a transfer client ended: "0".."255" for an exit status, "signal" when a
// signal ended it, "unknown" when it could not be awaited.
void CountChildExit(std::string_view status);

// Every counter in the Prometheus text format (0.0.4), with the number of
// specs waiting in the store when it is known.
std::string Render(std::optional<int64_t> store_size);

// Upper bounds (seconds) of the transfer duration histogram's buckets.
inline constexpr double kDurationBuckets[] = {0.1, 0.5, 1, 5, 15, 60, 300, 1800, 3600};

}  // namespace gw::metrics
