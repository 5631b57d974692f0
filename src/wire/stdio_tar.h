// The stdio-tar framing between the gateway and the transfer client: file
// records of text header lines ("File: name", "Size: n", a separator line)
// followed by raw content bytes. The reading side is an incremental parser fed
// with the chunks read from the client's standard output; the writing side
// builds the bytes of one upload piece. Pure logic, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace gw::stdio {

// A malformed or interrupted stdio-tar header: what() is the failure's text,
// operation() names the step that failed. The download answers it as an
// internal error (status 500) with these two texts.
class StdioTarError : public std::runtime_error {
 public:
  StdioTarError(const std::string& err, std::string operation)
      : std::runtime_error(err), operation_(std::move(operation)) {}
  const std::string& operation() const { return operation_; }

 private:
  std::string operation_;
};

// The text of the end-of-stream read error in failure messages.
inline constexpr std::string_view kEndOfStream = "EOF";

// Trims Unicode white space (the ASCII blanks, NEL, NBSP and the Unicode
// space separators) at both ends of UTF-8 text, as the gateway trims every
// text it reads; bytes that are not valid UTF-8 are never white space.
std::string_view TrimUnicodeSpace(std::string_view text);

// Failure texts quote at most this many bytes of what the client wrote: an
// operator sees where the stream went wrong, and a line of up to
// StdioTarReader::kMaxHeaderLine bytes does not travel into every log line,
// error body and parameter that carries the failure.
inline constexpr std::size_t kExcerptBytes = 128;

// The first kExcerptBytes bytes of `bytes` as printable ASCII, for failure
// texts: backslash and double quote escaped, \n \r \t \v \f for those
// controls, \xNN for every other byte outside 0x20..0x7e (UTF-8 included, so
// that no text of the client's can pose as a line of the log). A longer input
// is followed by "...[first 128 of N bytes]".
std::string Excerpt(std::string_view bytes);
// The same with the escaped bytes in double quotes (the marker after them).
std::string QuotedExcerpt(std::string_view bytes);

// Decimal signed 64-bit integer with an optional leading "+" or "-". On
// failure returns false and sets `error` ("parsing \"12x\": invalid syntax",
// "... value out of range"), which quotes `text` as QuotedExcerpt does.
bool ParseInt64(std::string_view text, int64_t& value, std::string& error);

// Incremental reader of a stdio-tar stream. Feed it whatever the pipe gave
// with Next() until it asks for more, then feed the next chunk; at the end of
// the pipe call Finish(), after a read error Fail(). Content bytes are handed
// out as views into the caller's chunk, never copied.
//
// Before every record it looks two bytes ahead: if the stream ends before two
// more bytes came, the stream has ended cleanly (so one stray byte after the
// last record is accepted, two trailing line feeds are not).
//
// Header failures throw StdioTarError with the texts of the gateway's
// stdio-tar failures; where a text shows the bytes read, it shows their
// Excerpt. The same bytes give the same events and the
// same failure text however they are split into chunks. After a throw the
// reader is unusable.
class StdioTarReader {
 public:
  enum class EventKind {
    kNeedMore,    // the chunk is used up; feed the next one
    kFileHeader,  // name and size of the next file
    kData,        // a run of the current file's content (a view into the chunk)
    kFileEnd,     // the current file's content is complete
    kStreamEnd,   // (Finish) the stream ended cleanly between records
    kTruncated,   // (Finish) the stream ended inside a file's content
  };
  struct Event {
    EventKind kind = EventKind::kNeedMore;
    std::string_view name;  // kFileHeader, kTruncated: valid until the next call
    int64_t size = 0;       // kFileHeader: declared size; kTruncated: bytes missing
    std::string_view data;  // kData
  };

  // Header lines longer than this (line feed included) are refused as a read
  // failure of the line, so that a stream without line feeds cannot exhaust
  // memory. The reader keeps no more than one byte beyond it of such a line,
  // however the bytes arrive, so the refusal reads the same for any split.
  static constexpr std::size_t kMaxHeaderLine = 64 * 1024;

  // Consumes bytes from the front of `input` up to the next event. Throws
  // StdioTarError for a malformed header, std::runtime_error for a negative
  // size (a record that cannot be copied).
  Event Next(std::string_view& input);
  // The stream has ended: kStreamEnd or kTruncated, or a throw when the end
  // cut a header short.
  Event Finish();
  // A read error (its text) interrupted the stream: throws the StdioTarError
  // that fits where the reader stands.
  [[noreturn]] void Fail(std::string_view read_error);

  // Content bytes still expected of the current file (0 between records).
  int64_t remaining() const { return state_ == State::kContent ? remaining_ : 0; }
  // Accounts for `count` content bytes of the current file that the caller
  // moved on without reading them (e.g. spliced from the pipe to a socket).
  // Throws std::logic_error when more than remaining() would be skipped.
  void SkipContent(uint64_t count);

 private:
  enum class State { kName, kSize, kSeparator, kContent };

  bool TakeLine(std::string_view& input);
  [[noreturn]] void FailLine(std::string_view read_error);
  void HandleName();
  void HandleSize();

  State state_ = State::kName;
  std::string line_;              // the header line read so far
  std::size_t record_bytes_ = 0;  // header bytes since the record started
  std::string name_;
  int64_t size_ = 0;
  int64_t remaining_ = 0;
};

// Upload framing. `Upload(key, value)` writes the bytes that this returns.
struct UploadBytes {
  std::string_view bytes;
};
using UploadValue = std::variant<std::monostate, std::string_view, int64_t, uint64_t, UploadBytes>;

// The fixed keys of an upload piece.
inline constexpr std::string_view kFileKey = "File: ";
inline constexpr std::string_view kSizeKey = "Size: ";
inline constexpr std::string_view kTotalFilesKey = "Total Files: ";
inline constexpr std::string_view kTotalBytesKey = "Total Bytes: ";
inline constexpr std::string_view kNewLineKey = "\n";
inline constexpr std::string_view kDataKey = "data";

// The bytes of one piece: a prefix key followed by its value's text, one LF,
// the data bytes themselves (a view of the value, not copied), or nothing
// for an unknown key. Header texts are built in `scratch`. Throws
// std::invalid_argument when "data" comes with a value that is not bytes.
std::string_view FrameUploadPiece(std::string_view key, const UploadValue& value,
                                  std::string& scratch);

// Default text form of an upload value.
std::string UploadValueText(const UploadValue& value);

}  // namespace gw::stdio
