// Errors of routing, content negotiation and parameter binding, and the error
// writer that answers them. These never reach an operation handler: the
// pipeline answers them itself with {"code":..,"message":..}.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/headers.h"

namespace gw::http {
struct Request;
class ResponseWriter;
}  // namespace gw::http

namespace gw::api {

struct Error {
  enum class Kind {
    kCoded,             // an error with a status-like code (404, 415, 602, ...)
    kMethodNotAllowed,  // 405, carries the allowed methods
    kComposite,         // "validation failure list", holds `errors`
    kUncoded,           // any other failure: answered 500 with its text
  };

  Kind kind = Kind::kCoded;
  int32_t code = 0;
  std::string message;
  // Parameter errors: the parameter's name and location ("body", "query").
  std::string name;
  std::string in;
  std::vector<std::string> allowed;  // kMethodNotAllowed
  std::vector<Error> errors;         // kComposite

  bool operator==(const Error&) const = default;
};

// Validation codes.
inline constexpr int32_t kRequiredCode = 602;
inline constexpr int32_t kParseErrorCode = 400;
inline constexpr int32_t kCompositeCode = 422;

// "<name> in <in> is required" (or "<name> is required" without a location).
Error Required(std::string name, std::string in);
// "parsing <name> <in> from <"value"> failed, because <reason>".
Error ParseError(std::string name, std::string in, std::string_view value,
                 std::string_view reason);
// 400 "<name> in <in> holds <character>, which cannot be passed to the
// transfer client" (see transfer::FindUnpassableValue).
Error Unpassable(std::string name, std::string in, std::string_view character);
// 400 "<name> in <in> names a <what> this gateway does not serve" (see
// transfer::FindRefusedNode).
Error NotServed(std::string name, std::string in, std::string_view what);
Error Composite(std::vector<Error> errors);
Error NotFound(std::string_view escaped_path);
Error MethodNotAllowed(std::string_view method, std::vector<std::string> allowed);
// 415 "unsupported media type "<type>", only [a b] are allowed".
Error InvalidContentType(std::string_view content_type, const std::vector<std::string>& allowed);
// 406 "unsupported media type requested, only [a b] are available".
Error InvalidResponseFormat(const std::vector<std::string>& offered);
Error Coded(int32_t code, std::string message);
Error Uncoded(std::string message);

// "[a b]": a list in its default text form.
std::string ListText(const std::vector<std::string>& items);

// Nested composites opened, empty ones dropped.
Error Flatten(const Error& composite);

// What the error writer sends for `error` (nullptr: a missing error).
struct ErrorAnswer {
  int status = 500;
  http::Headers headers;  // Content-Type, and Allow for a 405
  std::string body;       // empty for HEAD
};
ErrorAnswer RenderError(std::string_view method, const Error* error);

// The error writer: answers `error` on `writer`. Never throws for a bad
// error value; transport failures propagate.
boost::asio::awaitable<void> ServeError(http::Request& request, http::ResponseWriter& writer,
                                        const Error* error);

}  // namespace gw::api
