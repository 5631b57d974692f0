/*
 * Writes the sources of a large download to a text file, removes that file later, and keeps an
 * atomic count of the bytes such files may take. SourceFileListBytes predicts the size with the
 * same trimming and joining that CreateSourceFileListForDownload writes with, so the two must
 * change together. TryReserve adds that size to the shared count and returns a room whose
 * destruction subtracts it. Callers take the room before creating the list and keep it until
 * DeleteSourceFileList has run.
 */
#include "vexa/source_file_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/assert.h"
#include "log/logger.h"
#include "transfer/service_error.h"
#include "transfer/uuid.h"
#include "vexa/path_text.h"

namespace gw::vexa {
namespace {

constexpr const char* kCreateOperation =
    "Error in creating Source File List for download. Configure Gateway to the correct path for "
    "creating source file list. Check Permission of the path.";
constexpr const char* kWriteOperation =
    "Error in writing to Source File List for download. Configure Gateway to the correct path for "
    "creating source file list. Check Permission of the path.";
constexpr const char* kDeleteWarning =
    "Error in deleting source file list. Clean up failed. FileName (%v). Error message (%v)";
// Distinct names tried for one id before giving up.
constexpr int kMaxNameAttempts = 1000;

// Only ids made of these characters may name a file.
bool SafeFileStem(const std::string& id) {
  // An empty id would name the file just ".txt".
  if (id.empty()) return false;
  for (unsigned char c : id) {
    // With "/" and "." excluded, an id such as "../x" cannot lead out of the list directory.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string SystemError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Removes the file; a failure other than "already gone" is a warning.
void RemoveListFile(const std::string& transfer_id, const std::string& path, bool warn_if_missing) {
  if (::unlink(path.c_str()) == 0) return;
  // Saved at once, since building the message and logging may overwrite errno.
  const int err = errno;
  if (err == ENOENT && !warn_if_missing) return;
  log::With("transferID", transfer_id)
      .Warn(Format(kDeleteWarning, path, SystemError("remove", path, err)));
}

// Always throws, so a caller must have closed its descriptor first. A null `bytes_written` leaves
// that parameter out of the error.
[[noreturn]] void Fail(const std::string& id, const std::string& path, const transfer::PathList& paths,
                       const char* operation, const std::string& failure, const std::string* bytes_written,
                       bool remove = true) {
  if (remove) RemoveListFile(id, path, /*warn_if_missing=*/true);
  transfer::ServiceError error(Format("Error in building vexa command from transfer spec. Error Message (%v)", failure),
                               operation);
  error.HTTPStatusCode(400)
      .Parameters("transferSpecID", id)
      .Parameters("paths length", std::to_string(paths.size()))
      .Parameters("file path", path);
  if (bytes_written) error.Parameters("bytesWritten", *bytes_written);
  throw error;
}

}  // namespace

std::string CreateSourceFileListForDownload(const std::string& dir, const std::string& transfer_spec_id,
                                            const std::string& source_root,
                                            const transfer::PathList& paths, StringMap& lookup) {
  const std::string stem = SafeFileStem(transfer_spec_id) ? transfer_spec_id : transfer::NewUUID();
  std::string path = JoinPath(dir, stem + ".txt");
  int fd = -1;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // With "job1.txt" taken, the next tries are "job1-1.txt", "job1-2.txt" and so on up to
    // "job1-999.txt".
    if (attempt > 0) path = JoinPath(dir, stem + "-" + std::to_string(attempt) + ".txt");
    // O_EXCL makes the existence check and the creation one step, so two downloads with the same
    // id cannot open the same file. O_CLOEXEC keeps the descriptor out of programs executed
    // meanwhile.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a taken name is worth another attempt; other errors end the search.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    // Every candidate name is taken by other lists: none of them is ours to remove.
    Fail(transfer_spec_id, path, paths, kCreateOperation, SystemError("open", path, err), nullptr,
         /*remove=*/err != EEXIST);
  }

  const std::string_view root = base::TrimSpace(source_root);
  for (const auto& entry : paths) {
    const std::string_view source = base::TrimSpace(entry.Source);
    const std::string line = JoinPath(root, source) + "\n";
    size_t written = 0;
    // A write may take only part of the line: if 4 of 10 bytes go out, the next call starts at
    // offset 4 with 6 left.
    while (written < line.size()) {
      ssize_t n = ::write(fd, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so EIO is reported for it. The value is taken
        // before close, which may change errno.
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        // Counts the bytes of the current line only, as `written` starts again at 0 for each
        // entry.
        const std::string count = std::to_string(written);
        Fail(transfer_spec_id, path, paths, kWriteOperation, SystemError("write", path, err), &count);
      }
      written += static_cast<size_t>(n);
    }
    // When two sources share a last element, the later one replaces the earlier in `lookup`.
    lookup[LastElement(source)] = std::string(source);
  }
  (void)::fsync(fd);  // a failed commit to disk does not fail the download
  ::close(fd);
  return path;
}

std::optional<uint64_t> SourceFileListBytes(const transfer::TransferSpec& spec) {
  // The download sequence stops at a blank direction before its paths step,
  // which writes a list only for a receiving command.
  if (spec.Path.empty() || base::IsBlankText(spec.Direction) || spec.Direction == "send") return std::nullopt;
  // The limit is inclusive: 3000 bytes of JSON stay on the command line, 3001 need a list.
  if (transfer::ToJson(spec.Path).size() <= kMaxPathsJsonOnCommandLine) return std::nullopt;
  const std::string_view root = base::TrimSpace(spec.SourceRoot);
  uint64_t bytes = 0;
  // The extra 1 is the LF after each path, so joined paths of 10 and 20 bytes count as 32.
  for (const auto& entry : spec.Path) bytes += JoinPath(root, base::TrimSpace(entry.Source)).size() + 1;
  return bytes;
}

std::optional<SourceFileListRoom> SourceFileListSpace::TryReserve(uint64_t bytes) {
  // Also keeps the subtraction below from wrapping around.
  if (bytes > max_bytes_) return std::nullopt;
  uint64_t used = in_use_.load();
  do {
    // Subtracting avoids an overflow of `used + bytes`. With a bound of 100 and 70 in use, 30 more
    // fit exactly, while 40 are refused because 70 > 60.
    if (used > max_bytes_ - bytes) return std::nullopt;
  } while (!in_use_.compare_exchange_weak(used, used + bytes));
  return SourceFileListRoom(this, bytes);
}

std::optional<SourceFileListRoom> SourceFileListSpace::TryReserve(const transfer::TransferSpec& spec) {
  // A download without a list gets a room of 0 bytes, so an empty result here means refusal only.
  return TryReserve(SourceFileListBytes(spec).value_or(0));
}

transfer::ServiceError SourceFileListSpace::FullError() const {
  transfer::ServiceError error(
      Format("the source file lists would hold more than %v bytes", max_bytes_),
      Format("Too many source file lists at once: they hold at most %v bytes "
             "(transferconfig.source_file_list_max_bytes); try again later",
             max_bytes_));
  error.HTTPStatusCode(503);
  return error;
}

SourceFileListRoom& SourceFileListRoom::operator=(SourceFileListRoom&& other) noexcept {
  if (this != &other) {
    GiveBack();
    // Clearing the other's owner leaves this room alone responsible for giving the bytes back.
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

void SourceFileListRoom::GiveBack() noexcept {
  if (!owner_) return;
  // The owner is cleared as it is read, so a repeated call returns early instead of subtracting
  // twice.
  const uint64_t before = std::exchange(owner_, nullptr)->in_use_.fetch_sub(bytes_);
  GW_ASSERT(before >= bytes_, "source file list room given back that was never taken");
}

void DeleteSourceFileList(const std::string& transfer_id, const std::string& path) {
  if (path.empty()) return;
  RemoveListFile(transfer_id, path, /*warn_if_missing=*/false);
}

}  // namespace gw::vexa
