/*
 * Splits a multipart/form-data body into parts with a state machine that Next drives, taking bytes
 * off the front of the caller's view and returning at each event. ScanContent searches the
 * preamble and the part bodies for the delimiter; the bytes after one are read singly and lead
 * either to the closing state or to ReadHeaders, whose ParseHeaders fills part_ before the body
 * begins. Delimiters and header sections may be split between inputs, so held_, head_ and state_
 * carry the unfinished piece from call to call. Fail moves to kError, a state Next does not leave.
 */
#include "wire/multipart.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace gw::http {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// Spaces and tabs allowed after a delimiter, before its line end.
constexpr std::size_t kMaxPadding = 256;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsBoundaryChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

struct Parameter {
  std::string name;  // in lower case
  std::string value;
};

// A header value of the form `type *( ";" name "=" ( token / quoted-string ) )`.
// Inside quotes every byte but the closing quote is taken as it is: browsers
// and the common command-line clients send file names without backslash
// escapes (a quote in a name arrives as "%22"). False when malformed.
bool ParseParameters(std::string_view value, std::string& type, std::vector<Parameter>& params) {
  std::size_t semi = value.find(';');
  type = std::string(Trim(value.substr(0, semi)));
  if (type.empty()) return false;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  // Testing the trimmed rest lets a trailing ";" pass: `form-data; name="a";` yields one
  // parameter.
  while (!Trim(rest).empty()) {
    rest = Trim(rest);
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = Trim(rest.substr(0, eq));
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
    rest = Trim(rest.substr(eq + 1));
    Parameter param;
    for (char c : name) param.name += Lower(c);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) return false;
      param.value = std::string(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
    } else {
      // An unquoted value ends at the first byte that is no token character, and that byte must
      // then be a blank or ";". So `boundary=a/b` is refused while `boundary="a/b"` is accepted.
      std::size_t end = 0;
      while (end < rest.size() && IsTokenChar(rest[end])) ++end;
      if (end == 0) return false;
      param.value = std::string(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    rest = Trim(rest);
    if (!rest.empty()) {
      if (rest.front() != ';') return false;
      rest.remove_prefix(1);
    }
    // Names are already in lower case here, so `Name` and `name` count as duplicates. The whole
    // value is refused rather than one of the two being chosen.
    for (const auto& seen : params) {
      if (seen.name == param.name) return false;
    }
    params.push_back(std::move(param));
  }
  return true;
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  std::string type;
  std::vector<Parameter> params;
  if (!ParseParameters(content_type, type, params) || !EqualsNoCase(type, "multipart/form-data")) {
    return std::nullopt;
  }
  for (const auto& param : params) {
    if (param.name != "boundary") continue;
    const std::string& b = param.value;
    if (b.empty() || b.size() > 70 || b.back() == ' ') return std::nullopt;
    if (!std::all_of(b.begin(), b.end(), IsBoundaryChar)) return std::nullopt;
    return b;
  }
  return std::nullopt;
}

// held_ starts as if a CRLF had already arrived, so a body opening with "--" and the boundary
// completes the delimiter. If the body opens otherwise, the pair is dropped with the preamble,
// which is scanned with `emit` false.
MultipartReader::MultipartReader(std::string boundary) : delimiter_("\r\n--" + boundary) {
  // The first delimiter may open the body without a line end before it.
  held_ = std::string(kCrlf);
}

MultipartReader::Event MultipartReader::Fail(std::string text) {
  state_ = State::kError;
  error_ = std::move(text);
  return Event::kError;
}

// Only Fail writes error_, so a body that is merely cut short gives kError here with an empty
// error().
MultipartReader::Event MultipartReader::Finish() {
  return state_ == State::kDone ? Event::kDone : Event::kError;
}

// Gives out content (or skips it, `emit` false) up to the next delimiter;
// holds back a tail of the input that may begin one. Returns kData for
// content, kPartEnd when a delimiter was consumed, kNeedMore when the input
// is used up.
MultipartReader::Event MultipartReader::ScanContent(std::string_view& input, bool emit) {
  const std::size_t d = delimiter_.size();
  for (;;) {
    if (!held_.empty()) {
      // held_ is a proper prefix of the delimiter.
      const std::size_t need = d - held_.size();
      // With the boundary "X" the delimiter is the five bytes "\r\n--X". If held_ is "\r\n-", two
      // more are needed: "-X" completes it, "-" alone is added to held_ and waits, and "-Y" shows
      // that the held bytes were content.
      const std::size_t k = std::min(need, input.size());
      if (input.compare(0, k, delimiter_, held_.size(), k) == 0) {
        held_.append(input.substr(0, k));
        input.remove_prefix(k);
        if (k < need) return Event::kNeedMore;
        held_.clear();
        return Event::kPartEnd;
      }
      // Not a delimiter after all: all of it is content. No later byte of
      // it can begin a delimiter, whose only CR is its first byte.
      out_ = std::move(held_);
      // A moved-from string has an unspecified value, and both this loop and InContent rely on
      // held_ being empty.
      held_.clear();
      if (emit) {
        // The view points into out_ because held_ may be refilled by a later scan. The failed
        // comparison consumed nothing from `input`, so the next call scans it from the same byte.
        data_ = out_;
        return Event::kData;
      }
      continue;
    }
    if (input.empty()) return Event::kNeedMore;
    const void* hit = ::memmem(input.data(), input.size(), delimiter_.data(), d);
    if (hit != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - input.data());
      // Content before the delimiter goes out first and leaves `input` starting at the delimiter.
      // The next call then finds it at offset 0 and consumes it. When skipping, both happen in
      // this call.
      if (at > 0) {
        data_ = input.substr(0, at);
        input.remove_prefix(at);
        if (emit) return Event::kData;
      }
      input.remove_prefix(d);
      return Event::kPartEnd;
    }
    // A whole delimiter would have been found above, so at most d - 1 bytes can begin one. Trying
    // the longest tail first keeps the earliest possible start: with "\r\n--X" and the input
    // "ab\r\n", lengths 4 and 3 fail, 2 matches, "ab" is content and "\r\n" is held.
    std::size_t t = std::min(input.size(), d - 1);
    for (; t > 0; --t) {
      if (input[input.size() - t] == '\r' && input.compare(input.size() - t, t, delimiter_, 0, t) == 0) break;
    }
    data_ = input.substr(0, input.size() - t);
    held_.assign(input.substr(input.size() - t));
    input = {};
    if (emit && !data_.empty()) return Event::kData;
    return Event::kNeedMore;
  }
}

MultipartReader::Event MultipartReader::ReadHeaders(std::string_view& input) {
  // The section ends with an empty line: at once (no headers) or after the
  // last header's line end.
  const std::size_t before = head_.size();
  // head_ holds at most kMaxPartHeaders bytes on entry, since a longer unfinished section has
  // already failed, so the subtraction cannot wrap. The 4 leaves room for the terminator to show
  // up before the size is judged.
  const std::size_t take = std::min(input.size(), kMaxPartHeaders + 4 - before);
  head_.append(input.substr(0, take));
  std::size_t end = std::string::npos;
  // The blank line may be split between inputs, so the search backs up three bytes into what was
  // there before. An immediate CRLF ends an empty section, which ParseHeaders then refuses for
  // want of a Content-Disposition.
  if (head_.starts_with(kCrlf)) {
    end = 2;
  } else if (std::size_t at = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0); at != std::string::npos) {
    end = at + 4;
  }
  if (end == std::string::npos) {
    if (head_.size() > kMaxPartHeaders) return Fail("a part's header section is too large");
    input.remove_prefix(take);
    return Event::kNeedMore;
  }
  if (end > kMaxPartHeaders) return Fail("a part's header section is too large");
  // head_ may have taken body bytes too, so only the header's share leaves `input`. With 30 bytes
  // from before and the section ending at 34, 4 are removed and the body starts right behind them.
  input.remove_prefix(end - before);
  head_.resize(end);
  if (!ParseHeaders()) return Event::kError;
  head_.clear();
  state_ = State::kBody;
  return Event::kPartBegin;
}

bool MultipartReader::ParseHeaders() {
  part_ = MultipartPart{};
  bool disposition = false;
  std::string_view rest(head_);
  rest.remove_suffix(2);  // the empty line's line end
  while (!rest.empty()) {
    // With the empty line's CRLF gone, the text still ends with the last header's own CRLF. The
    // search therefore succeeds for each line and `eol + 2` stays within `rest`.
    std::size_t eol = rest.find(kCrlf);
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      Fail("a part's header holds a bare CR or LF");
      return false;
    }
    std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    // A blank is no token character, so a space before the colon fails here, and so does a folded
    // line that starts with a blank.
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      Fail("a part's header line is malformed");
      return false;
    }
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Disposition")) {
      std::string type;
      std::vector<Parameter> params;
      if (disposition || !ParseParameters(value, type, params) || !EqualsNoCase(type, "form-data")) {
        Fail("a part's Content-Disposition is not one form-data disposition");
        return false;
      }
      disposition = true;
      bool named = false;
      for (auto& param : params) {
        if (param.name == "name") {
          part_.name = std::move(param.value);
          named = true;
        } else if (param.name == "filename") {
          // `filename=""` sets the optional to an empty string, which stays distinct from a part
          // that has no filename at all.
          part_.filename = std::move(param.value);
        }
      }
      if (!named) {
        Fail("a part's Content-Disposition has no name");
        return false;
      }
    } else if (EqualsNoCase(name, "Content-Type")) {
      part_.content_type = std::string(value);
    }
  }
  if (!disposition) {
    Fail("a part has no Content-Disposition");
    return false;
  }
  return true;
}

MultipartReader::Event MultipartReader::Next(std::string_view& input) {
  for (;;) {
    switch (state_) {
      case State::kError:
        return Event::kError;
      case State::kDone:
        input = {};
        return Event::kDone;
      case State::kPreamble:
      case State::kBody: {
        // Remembered before state_ changes: the delimiter that ends the preamble closes no part,
        // so it gives no kPartEnd and the loop goes on.
        const bool body = state_ == State::kBody;
        Event event = ScanContent(input, body);
        if (event != Event::kPartEnd) return event;
        state_ = State::kAfterDelimiter;
        if (body) return Event::kPartEnd;
        continue;
      }
      case State::kHeaders:
        if (input.empty()) return Event::kNeedMore;
        return ReadHeaders(input);
      default:
        break;
    }
    // The few bytes after a delimiter, one at a time.
    if (input.empty()) return Event::kNeedMore;
    // Taking single bytes lets "--" or the line end be split between inputs, as state_ records how
    // far the sequence got.
    const char c = input.front();
    input.remove_prefix(1);
    switch (state_) {
      case State::kAfterDelimiter:
        padding_ = 0;
        // A dash can start the closing "--" only directly behind the delimiter. After padding it
        // meets the kPadding case and fails.
        if (c == '-') {
          state_ = State::kCloseDash;
          continue;
        }
        [[fallthrough]];
      case State::kPadding:
        if (c == ' ' || c == '\t') {
          // The count starts again at each delimiter; 256 blanks pass and the 257th fails.
          if (++padding_ > kMaxPadding) return Fail("a delimiter is followed by too much padding");
          state_ = State::kPadding;
        } else if (c == '\r') {
          state_ = State::kPaddingCR;
        } else {
          return Fail("a delimiter is followed by something other than a line end");
        }
        continue;
      case State::kPaddingCR:
        if (c != '\n') return Fail("a delimiter is followed by something other than a line end");
        state_ = State::kHeaders;
        head_.clear();
        continue;
      case State::kCloseDash:
        if (c != '-') return Fail("a delimiter is followed by something other than a line end");
        // Nothing after the closing "--" is checked, not even for a line end: the kDone case
        // discards it.
        state_ = State::kDone;
        continue;
      default:
        return Fail("internal state");
    }
  }
}

}  // namespace gw::http
