#include "http/http2_message.h"

#include <algorithm>
#include <cctype>
#include <charconv>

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

std::optional<uint64_t> ParseLength(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void RequestHead::AddField(std::string_view name, std::string_view value, Request& request) {
  if (too_large) return;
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
  request.path = target.substr(0, question);
  request.query = question == std::string_view::npos ? "" : target.substr(question + 1);
  if (!head.authority.empty()) request.headers.Set("Host", head.authority);
  if (auto length = request.headers.Get("Content-Length")) request.content_length = ParseLength(*length);
}

ResponseHead BuildResponseHead(int status, const Headers& headers, bool head_only) {
  ResponseHead head;
  head.fields.reserve(headers.fields().size() + 1);
  head.fields.emplace_back(":status", std::to_string(status));
  for (const auto& [name, value] : headers.fields()) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.empty() || IsConnectionSpecific(lower)) continue;
    if (lower == "content-length" && !head.content_length) head.content_length = ParseLength(value);
    head.fields.emplace_back(std::move(lower), value);
  }
  bool bodiless_status = (status >= 100 && status < 200) || status == 204 || status == 304;
  head.has_body = !head_only && !bodiless_status && head.content_length != uint64_t{0};
  return head;
}

std::string RefusalBody(int status) {
  switch (status) {
    case 413:
      return "413 Request Entity Too Large";
    case 431:
      return "431 Request Header Fields Too Large";
    default:
      return std::to_string(status);
  }
}

}  // namespace gw::http
