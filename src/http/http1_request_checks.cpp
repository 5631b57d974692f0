/*
 * Checks a parsed request's repeated header fields, and builds a complete plain-text response
 * whose status line and body share one text.
 */
#include "http/http1_request_checks.h"

#include <iterator>

#include "http/http1_connection.h"
#include "wire/http1_fields.h"
#include "web/headers.h"

namespace gw::http::http1 {

namespace bhttp = boost::beast::http;

bool AcceptableTransferEncoding(const bhttp::request<bhttp::string_body>& msg) {
  auto [first, last] = msg.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  // Transfer-Encoding has no meaning before HTTP/1.1, and a Content-Length beside it would give
  // the body two competing ends.
  if (msg.version() < 11 || msg.find(bhttp::field::content_length) != msg.end()) return false;
  std::size_t codings = 0;
  bool chunked = false;
  for (auto it = first; it != last; ++it) {
    ForEachListItem(it->value(), [&](std::string_view item) {
      if (item.empty()) return;
      ++codings;
      // Overwritten for each item, so "gzip, chunked" leaves this true but codings at 2, and the
      // request is refused.
      chunked = base::EqualsIgnoreCase(item, "chunked");
    });
  }
  return codings == 1 && chunked;
}

bool AcceptableHost(const bhttp::request<bhttp::string_body>& msg) {
  auto [first, last] = msg.equal_range(bhttp::field::host);
  if (first == last) return msg.version() < 11;
  if (std::next(first) != last) return false;
  return ValidHostValue(first->value());
}

std::string SimpleResponse(int status) {
  std::string text = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  // For 404 the text is "404 Not Found", giving a Content-Length of 13.
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

}  // namespace gw::http::http1
