/*
 * Reads a stream of records, each made of a "File: " line, a "Size: " line, a separator line and
 * then that many content bytes, and frames single pieces for upload. Next gathers header lines in
 * line_ through TakeLine, lets state_ choose how a finished line is handled, and hands content out
 * as slices of the input while remaining_ counts down. Finish and Fail end the stream, and state_
 * decides which error is raised. The upload functions at the end are independent of the reader.
 */
#include "wire/stdio_tar.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/format.h"
#include "base/trim_space.h"

namespace gw::stdio {
namespace {

constexpr std::string_view kNamePrefix = "File: ";
constexpr std::string_view kSizePrefix = "Size: ";

StdioTarReader::Event MakeEvent(StdioTarReader::EventKind kind, std::string_view name = {},
                                int64_t size = 0, std::string_view data = {}) {
  StdioTarReader::Event event;
  event.kind = kind;
  event.name = name;
  event.size = size;
  event.data = data;
  return event;
}

// Being noreturn lets HandleSize and the cases of FailLine end on this call without a return or
// break.
[[noreturn]] void Throw(const std::string& err, std::string operation) {
  throw StdioTarError(err, std::move(operation));
}

// Appends the escaped form of the excerpt's bytes.
void AppendEscaped(std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The limit counts input bytes, not output: a single byte can become four characters, as 0xe9
  // turns into \xe9.
  for (unsigned char c : bytes.substr(0, kExcerptBytes)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
    }
  }
}

void AppendCutMarker(std::string_view bytes, std::string& out) {
  if (bytes.size() > kExcerptBytes) {
    out += Format("...[first %v of %v bytes]", kExcerptBytes, bytes.size());
  }
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view text) { return base::TrimSpace(text); }

std::string Excerpt(std::string_view bytes) {
  std::string out;
  AppendEscaped(bytes, out);
  AppendCutMarker(bytes, out);
  return out;
}

// The cut marker goes behind the closing quote, so it cannot be taken for part of the quoted
// bytes.
std::string QuotedExcerpt(std::string_view bytes) {
  std::string out = "\"";
  AppendEscaped(bytes, out);
  out += '"';
  AppendCutMarker(bytes, out);
  return out;
}

// `value` is written only on success and `error` only on failure. The loop runs on after an
// overflow, so a bad character later in the text is reported as invalid syntax rather than out of
// range.
bool ParseInt64(std::string_view text, int64_t& value, std::string& error) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    error = Format("parsing %v: invalid syntax", QuotedExcerpt(text));
    return false;
  }
  // Accumulate as a negative number: its range includes the minimum.
  constexpr int64_t kMin = INT64_MIN;
  int64_t acc = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      error = Format("parsing %v: invalid syntax", QuotedExcerpt(text));
      return false;
    }
    int d = c - '0';
    // The first test keeps `acc * 10` itself from overflowing, the second checks the digit. At acc
    // = -922337203685477580 a further 8 reaches the minimum exactly, while a 9 would pass it.
    if (!overflow && (acc < kMin / 10 || acc * 10 < kMin + d)) overflow = true;
    if (!overflow) acc = acc * 10 - d;
  }
  // "9223372036854775808" without a minus accumulates to the minimum, which has no positive
  // counterpart, so negating it below would overflow.
  if (overflow || (!negative && acc == kMin)) {
    error = Format("parsing %v: value out of range", QuotedExcerpt(text));
    return false;
  }
  value = negative ? acc : -acc;
  return true;
}

// Returns true once line_ holds a whole line with its "\n". Otherwise the partial line stays in
// line_ for the next chunk.
bool StdioTarReader::TakeLine(std::string_view& input) {
  // Looks no further than one byte past the limit: what the line holds when
  // it is refused is then the same whether it came in one chunk or many.
  const std::size_t room = kMaxHeaderLine - line_.size() + 1;
  const std::size_t look = std::min(input.size(), room);
  const void* lf = look == 0 ? nullptr : std::memchr(input.data(), '\n', look);
  std::size_t take =
      lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - input.data()) + 1 : look;
  line_.append(input.data(), take);
  input.remove_prefix(take);
  record_bytes_ += take;
  // Tested even when the "\n" was found: the limit includes it, so a line one byte too long is
  // refused although complete.
  if (line_.size() > kMaxHeaderLine) {
    FailLine(Format("stdio-tar header line longer than %v bytes", kMaxHeaderLine));
  }
  return lf != nullptr;
}

void StdioTarReader::HandleName() {
  std::string_view trimmed = TrimUnicodeSpace(line_);
  if (trimmed.empty()) {
    line_.clear();  // blank lines before a record are absorbed
    return;
  }
  // The prefix ends in a blank that trimming removes when nothing follows it. A "File: " line
  // without a name is therefore refused here.
  if (!trimmed.starts_with(kNamePrefix)) {
    Throw(Format("Invalid file name in stio-tar formt, expected %v, found %v ", kNamePrefix,
                 Excerpt(line_)),
          "Internal Error in reading file name from stdio-tar format.");
  }
  name_ = std::string(TrimUnicodeSpace(trimmed.substr(kNamePrefix.size())));
  line_.clear();
  state_ = State::kSize;
}

void StdioTarReader::HandleSize() {
  std::string_view trimmed = TrimUnicodeSpace(line_);
  // This text appears in the message when the prefix is missing and ParseInt64 was not called.
  std::string error = "<nil>";
  if (trimmed.starts_with(kSizePrefix) &&
      ParseInt64(TrimUnicodeSpace(trimmed.substr(kSizePrefix.size())), size_, error)) {
    line_.clear();
    state_ = State::kSeparator;
    return;
  }
  Throw(Format("Invalid file size in stio-tar formt, expected: %v , found: %v, Error Message: %v",
               kSizePrefix, Excerpt(line_), error),
        "Internal Error in reading file size from stdio-tar format.");
}

// Returns an empty event when `input` is used up; otherwise call again with what is left of it.
StdioTarReader::Event StdioTarReader::Next(std::string_view& input) {
  for (;;) {
    if (state_ == State::kContent) {
      // Checked before the input, so the file's end is reported even when no bytes follow. A file
      // of size 0 gives its header and then kFileEnd.
      if (remaining_ == 0) {
        state_ = State::kName;
        record_bytes_ = 0;
        return MakeEvent(EventKind::kFileEnd, name_);
      }
      if (input.empty()) return {};
      std::size_t n = static_cast<std::size_t>(
          std::min<uint64_t>(static_cast<uint64_t>(remaining_), input.size()));
      Event event = MakeEvent(EventKind::kData, {}, 0, input.substr(0, n));
      input.remove_prefix(n);
      remaining_ -= static_cast<int64_t>(n);
      return event;
    }
    if (!TakeLine(input)) return {};
    switch (state_) {
      case State::kName:
        HandleName();
        break;
      case State::kSize:
        HandleSize();
        break;
      case State::kSeparator:
        // The separator line is consumed whatever it holds.
        line_.clear();
        // ParseInt64 accepts a minus sign, so negative sizes get this far. They must stop here,
        // since the content state converts remaining_ to unsigned.
        if (size_ < 0) {
          throw std::runtime_error(
              Format("negative size %v in the stdio-tar header of file %v", size_, Excerpt(name_)));
        }
        state_ = State::kContent;
        remaining_ = size_;
        return MakeEvent(EventKind::kFileHeader, name_, size_);
      case State::kContent:
        break;
    }
  }
}

// Counts off content that does not pass through Next. The state stays as it is, so skipping
// everything that remains makes the following Next report kFileEnd.
void StdioTarReader::SkipContent(uint64_t count) {
  if (count > static_cast<uint64_t>(remaining())) {
    throw std::logic_error("skipping past the end of the stdio-tar content");
  }
  remaining_ -= static_cast<int64_t>(count);
}

StdioTarReader::Event StdioTarReader::Finish() {
  if (state_ == State::kContent) {
    // This also applies when remaining_ is 0 but Next has not yet given kFileEnd, so call Next
    // until it returns an empty event first.
    return MakeEvent(EventKind::kTruncated, name_, remaining_);
  }
  // A single "\n" after the last record still ends the stream normally. Blank lines absorbed by
  // HandleName are counted in record_bytes_, so two of them lead to the error below.
  if (state_ == State::kName && record_bytes_ < 2) return MakeEvent(EventKind::kStreamEnd);
  FailLine(kEndOfStream);
}

void StdioTarReader::Fail(std::string_view read_error) { FailLine(read_error); }

// Does not return: each state either throws its own message or breaks out to the general one at
// the end.
void StdioTarReader::FailLine(std::string_view read_error) {
  switch (state_) {
    case State::kName:
      if (record_bytes_ >= 2) {
        Throw(Format("Error in reading file name in stdio-tar format. Error %v", read_error),
              "Internal error in reading file name.");
      }
      break;  // the look-ahead before the record failed
    case State::kSize:
      Throw(Format("Error in reading file size in stdio-tar format. Error %v", read_error),
            "Internal error in reading file size.");
    case State::kSeparator:
      Throw(Format("Invalid Stdio-tar format expected '\n' new line character. Found %v, Error "
                   "message %v",
                   Excerpt(line_), read_error),
            "Invalid Stdio-tar format expected '\n' new line character");
    case State::kContent:
      break;  // content reading stops; the next look-ahead meets the error
  }
  Throw(Format("Error in creating zip file writer. Error %v", read_error),
        "Internal error in downloading content.");
}

std::string UploadValueText(const UploadValue& value) {
  struct {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    std::string operator()(UploadBytes b) const { return std::string(b.bytes); }
  } visitor;
  return std::visit(visitor, value);
}

// The result may refer to the value's bytes, to a constant or to `scratch`, so keep the value's
// bytes alive and `scratch` unchanged while it is in use. Data bytes are passed on without a copy.
std::string_view FrameUploadPiece(std::string_view key, const UploadValue& value,
                                  std::string& scratch) {
  if (key == kDataKey) {
    if (const auto* bytes = std::get_if<UploadBytes>(&value)) return bytes->bytes;
    throw std::invalid_argument("the value of a data piece is not a byte sequence");
  }
  if (key == kNewLineKey) return kNewLineKey;
  if (key == kFileKey || key == kSizeKey || key == kTotalFilesKey || key == kTotalBytesKey) {
    // The value follows the key directly: an integer 42 adds the digits "42", and an empty value
    // leaves just the key.
    scratch.assign(key);
    scratch += UploadValueText(value);
    return scratch;
  }
  // An unknown key gives an empty view rather than an error, which looks the same as a data piece
  // without bytes.
  return {};
}

}  // namespace gw::stdio
