// An incremental reader of multipart/form-data bodies: the body arrives in
// pieces of any size and comes out as parts (their headers) and their content
// as views of the input, never copied except for the few bytes held back at
// a piece's end that may begin a delimiter. Pure logic: no I/O, no Asio.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gw::http {

// The boundary parameter of a multipart/form-data Content-Type value, or
// nothing when the type is another one or the boundary is missing or not
// one that RFC 2046 allows (1 to 70 characters of its set, not ending in a
// space).
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// The headers of one part that the reader interprets.
struct MultipartPart {
  std::string name;                     // Content-Disposition's "name"
  std::optional<std::string> filename;  // Content-Disposition's "filename"
  std::string content_type;             // Content-Type, empty when absent
};

class MultipartReader {
 public:
  enum class Event {
    kNeedMore,   // the input is used up; feed the next piece
    kPartBegin,  // a part's headers were read: part()
    kData,       // content of the current part: data()
    kPartEnd,    // the current part's content is complete
    kDone,       // the closing delimiter was read; the rest is epilogue
    kError,      // the body is malformed: error(); nothing further is read
  };

  // Largest header section of one part, in bytes.
  static constexpr std::size_t kMaxPartHeaders = 16 * 1024;

  explicit MultipartReader(std::string boundary);

  // Reads from the front of `input`, removing what it consumed, up to the
  // next event. A kData view points into `input` or into the reader, and is
  // valid until the next call. kNeedMore only once `input` is empty. After
  // kDone the rest of the input is consumed and kDone returned again; after
  // kError, kError again.
  Event Next(std::string_view& input);

  // The end of the body: kDone when the closing delimiter was read, else
  // kError (a body cut short). Does not change the state.
  Event Finish();

  // Inside a part's content with nothing held back: the next bytes of the
  // body are content until a delimiter, so a caller that knows how many
  // bytes of content follow may take them past the reader.
  bool InContent() const { return state_ == State::kBody && held_.empty(); }

  const MultipartPart& part() const { return part_; }
  std::string_view data() const { return data_; }
  const std::string& error() const { return error_; }

 private:
  enum class State {
    kPreamble,        // before the first delimiter: skipped
    kAfterDelimiter,  // right after a delimiter: "--" closes, else padding and CRLF
    kCloseDash,       // one "-" of the closing "--" read
    kPadding,         // transport padding before the line end
    kPaddingCR,       // the CR of that line end read
    kHeaders,
    kBody,
    kDone,
    kError,
  };

  Event Fail(std::string text);
  Event ScanContent(std::string_view& input, bool emit);
  Event ReadHeaders(std::string_view& input);
  bool ParseHeaders();

  std::string delimiter_;  // CRLF "--" boundary
  State state_ = State::kPreamble;
  // Bytes at the end of the last input that begin the delimiter, held back
  // until the next input tells whether they are one.
  std::string held_;
  std::string out_;  // content given out of `held_`
  std::string head_;  // the header section being read
  std::size_t padding_ = 0;  // bytes of transport padding read
  MultipartPart part_;
  std::string_view data_;
  std::string error_;
};

}  // namespace gw::http
