// The JSON body writer of the API's answers: compact JSON in which "<", ">"
// and "&" stay as they are (unlike the gateway's other JSON output), each
// body followed by a line end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace gw::http {
class ResponseWriter;
}

namespace gw::api {

// Appends `text` as a quoted JSON string: quotes, backslashes and control
// characters escaped, invalid UTF-8 as \ufffd, "<", ">", "&" unchanged.
void AppendJSONString(std::string& out, std::string_view text);

// `text` as a quoted JSON string (AppendJSONString).
std::string JSONString(std::string_view text);

// Answers `status` with Content-Type "application/json" and `json` plus a
// line end as the body.
boost::asio::awaitable<void> WriteJSON(http::ResponseWriter& writer, int status,
                                       std::string_view json);

}  // namespace gw::api
