/*
 * Turns HTTP/2 header fields into a Request and a handler's status and headers into the field list
 * to send back. On the request side, AddField runs once per field and FinishRequest once after the
 * last, since it derives path, query, Host and body length from what the fields left behind.
 * BuildResponseHead works in the other direction and keeps no state. ClientStreamIds is separate
 * from both and remembers per connection which odd stream ids were skipped.
 */
#include "http/http2_message.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "base/text.h"

namespace gw::http {

namespace {

// Per-field overhead of HTTP/2's header-list size.
constexpr std::size_t kFieldOverhead = 32;

// Fields that describe one HTTP/1.1 connection; HTTP/2 forbids them.
bool IsConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade" || lower_name == "te";
}

bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}


}  // namespace

void RequestHead::AddField(std::string_view name, std::string_view value, Request& request) {
  if (too_large) return;
  // Pseudo-header fields count too, even unknown ones: "a: b" adds 1 + 1 + 32 = 34.
  size += name.size() + value.size() + kFieldOverhead;
  if (max_size != 0 && size > max_size) {
    too_large = true;
    request.headers = Headers();
    return;
  }
  if (!name.empty() && name.front() == ':') {
    if (name == ":method") {
      request.method = value;
    } else if (name == ":path") {
      request.target = value;
    } else if (name == ":authority") {
      authority = value;
    }
    return;
  }
  request.headers.Add(std::string(name), std::string(value));
}

void FinishRequest(const RequestHead& head, Request& request) {
  std::string_view target = request.target;
  auto question = target.find('?');
  // Without a '?', question is npos and substr yields the whole target; "/a?b=1" gives "/a" and
  // "b=1".
  request.path = target.substr(0, question);
  request.query = question == std::string_view::npos ? "" : target.substr(question + 1);
  if (!head.authority.empty()) request.headers.Set("Host", head.authority);
  if (auto length = request.headers.Get("Content-Length")) request.content_length = ParseLength(*length);
}

ResponseHead BuildResponseHead(int status, const Headers& headers, bool head_only,
                               std::string_view date) {
  ResponseHead head;
  head.fields.reserve(headers.fields().size() + 2);
  head.fields.emplace_back(":status", std::to_string(status));
  bool has_date = false;
  for (const auto& [name, value] : headers.fields()) {
    // A colon is no token character, so a header named ":status" cannot add a second pseudo-header
    // field.
    if (!IsToken(name)) continue;
    std::string lower = base::AsciiLower(name);
    if (IsConnectionSpecific(lower)) continue;
    if (lower == "content-length") {
      // The first length that parses wins; an unparsable one leaves the way open for a later one.
      if (head.content_length) continue;
      head.content_length = ParseLength(value);
      if (!head.content_length) continue;
    }
    has_date = has_date || lower == "date";
    std::string clean(value);
    std::replace_if(clean.begin(), clean.end(),
                    [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    head.fields.emplace_back(std::move(lower), std::move(clean));
  }
  if (!has_date && !date.empty()) head.fields.emplace_back("date", date);
  bool bodiless_status = (status >= 100 && status < 200) || status == 204 || status == 304;
  // An unset length differs from 0, so a response of unknown length still has a body.
  head.has_body = !head_only && !bodiless_status && head.content_length != uint64_t{0};
  return head;
}

bool ClientStreamIds::OnHeaders(int32_t id) {
  if (id <= 0 || id % 2 == 0) return true;  // not a client's stream: nghttp2 decides
  if (id > highest_) {
    if (id > highest_ + 2) {
      // Both ends are odd, so neither sum overflows, and each gap lies above the earlier ones,
      // which keeps the deque sorted for the search below. After 1, id 7 stores [3, 5].
      gaps_.emplace_back(highest_ + 2, id - 2);
      if (gaps_.size() > kMaxGaps) gaps_.pop_front();
    }
    highest_ = id;
    return true;
  }
  auto after = std::upper_bound(gaps_.begin(), gaps_.end(), id,
                                [](int32_t value, const auto& gap) { return value < gap.first; });
  // Only the last gap starting at or below id can hold it. With [3, 5] stored, 3 is refused while
  // 1 and 7 pass.
  return after == gaps_.begin() || std::prev(after)->second < id;
}

}  // namespace gw::http
