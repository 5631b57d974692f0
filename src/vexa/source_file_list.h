// Source file lists: when a download names too many paths for the command
// line, the sources go into a text file (one per line) in the configured
// temporary directory (`dir`, transferconfig's source file list directory) and the client is given that file with "--file-list".
// The lists that exist at once share a bounded room (SourceFileListSpace),
// so that requests cannot fill the disk with them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "transfer/service_error.h"
#include "transfer/transfer_spec.h"

namespace gw::vexa {

using StringMap = std::unordered_map<std::string, std::string>;

// A download whose paths JSON is longer than this uses a source file list.
inline constexpr std::size_t kMaxPathsJsonOnCommandLine = 3000;

// The bytes of the source file list that the download command of `spec`
// writes, or nothing when it writes none (its paths go on the command line,
// or the build stops before its paths).
std::optional<uint64_t> SourceFileListBytes(const transfer::TransferSpec& spec);

class SourceFileListSpace;

// Room taken in a SourceFileListSpace for one download's source file list,
// given back when destroyed: held from before the list is written until
// after it is removed. Holds no bytes for a download that writes no list.
class SourceFileListRoom {
 public:
  SourceFileListRoom(SourceFileListRoom&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), bytes_(other.bytes_) {}
  // Gives back the room held before taking `other`'s.
  SourceFileListRoom& operator=(SourceFileListRoom&& other) noexcept;
  ~SourceFileListRoom() { GiveBack(); }

  uint64_t bytes() const { return bytes_; }

 private:
  friend class SourceFileListSpace;
  SourceFileListRoom(SourceFileListSpace* owner, uint64_t bytes) : owner_(owner), bytes_(bytes) {}
  void GiveBack() noexcept;
  SourceFileListSpace* owner_;
  uint64_t bytes_;
};

// The bytes that the source file lists existing at once may hold together
// (transferconfig.source_file_list_max_bytes). The directory is emptied at
// start-up and every list is removed when its download ends, so the rooms
// held are the directory's content. Safe from any thread; must outlive
// every room it hands out.
class SourceFileListSpace {
 public:
  explicit SourceFileListSpace(uint64_t max_bytes) : max_bytes_(max_bytes) {}
  SourceFileListSpace(const SourceFileListSpace&) = delete;
  SourceFileListSpace& operator=(const SourceFileListSpace&) = delete;

  // Room for `bytes`, or nothing when the rooms held would go beyond the
  // bound (also for `bytes` beyond the bound on its own).
  std::optional<SourceFileListRoom> TryReserve(uint64_t bytes);
  // Room for the list a download of `spec` writes (SourceFileListBytes; an
  // empty room when it writes none), or nothing as above.
  std::optional<SourceFileListRoom> TryReserve(const transfer::TransferSpec& spec);
  // The failure of a download refused for want of room: status 503, the
  // bound and its key in the message.
  transfer::ServiceError FullError() const;
  // Bytes held by rooms now.
  uint64_t InUse() const { return in_use_.load(); }

 private:
  friend class SourceFileListRoom;
  const uint64_t max_bytes_;
  std::atomic<uint64_t> in_use_{0};
};

// Writes one line per path (the join of the trimmed source root and the
// trimmed source, then LF), flushing each line, commits the file to disk and
// returns its path. Fills `lookup` with last element -> trimmed source.
// The file is named after the transfer id when that is made only of letters,
// digits, "-" and "_", otherwise after a fresh UUID; it is created
// exclusively, so an existing file of the same name gets a distinct
// "-<n>" name instead of being shared. Throws transfer::ServiceError (400)
// when the file cannot be created or written; a partly written file is
// removed first.
std::string CreateSourceFileListForDownload(const std::string& dir, const std::string& transfer_spec_id,
                                            const std::string& source_root,
                                            const transfer::PathList& paths, StringMap& lookup);

// Removes a list made by CreateSourceFileListForDownload. Nothing happens
// for an empty path or a file that is already gone; a failed removal is
// logged as a warning with the transfer id. Never throws.
void DeleteSourceFileList(const std::string& transfer_id, const std::string& path);

}  // namespace gw::vexa
