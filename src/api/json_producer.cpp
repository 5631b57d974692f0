#include "api/json_producer.h"

#include "web/response_writer.h"
#include "api/protective_headers.h"
#include "transfer/json.h"

namespace gw::api {

void AppendJSONString(std::string& out, std::string_view text) {
  // The shared writer escapes "<", ">" and "&" as \u003c, \u003e, \u0026;
  // undo exactly those escapes. Every backslash in its output starts an
  // escape sequence, so skipping pairs keeps "\\u003c" (an escaped backslash
  // followed by text) intact.
  std::string escaped;
  json::AppendString(escaped, text);
  out.reserve(out.size() + escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c != '\\' || i + 1 >= escaped.size()) {
      out += c;
      continue;
    }
    std::string_view rest = std::string_view(escaped).substr(i);
    if (rest.starts_with("\\u003c")) {
      out += '<';
      i += 5;
    } else if (rest.starts_with("\\u003e")) {
      out += '>';
      i += 5;
    } else if (rest.starts_with("\\u0026")) {
      out += '&';
      i += 5;
    } else {
      out += c;
      out += escaped[++i];
    }
  }
}

std::string JSONString(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}

boost::asio::awaitable<void> WriteJSON(http::ResponseWriter& writer, int status,
                                       std::string_view json) {
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body += '\n';
  SetNoSniff(writer.headers());
  co_await writer.Send(status, "application/json", body);
}

}  // namespace gw::api
