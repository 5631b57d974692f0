/*
 * Builds the error values of the API and turns them into HTTP answers. The builder functions fill
 * in the code, the message and, for parameter errors, the name and location; the kind then decides
 * how RenderError treats the value. RenderError is a pure step from method and error to status,
 * headers and body, and ServeError copies its result to the response writer. Several errors can
 * travel as one composite, of which only the first leaf is answered.
 */
#include "api/errors.h"

#include <utility>

#include "web/request.h"
#include "web/response_writer.h"
#include "api/protective_headers.h"
#include "base/format.h"
#include "transfer/json.h"
#include "transfer/transfer_spec.h"

namespace gw::api {

Error Required(std::string name, std::string in) {
  Error e;
  e.code = kRequiredCode;
  // The message reads name and in, so it must be formatted before they are moved into the error
  // below. The same order holds in ParseError and ParameterError.
  e.message = in.empty() ? Format("%s is required", name)
                         : Format("%s in %s is required", name, in);
  e.name = std::move(name);
  e.in = std::move(in);
  return e;
}

Error ParseError(std::string name, std::string in, std::string_view value,
                 std::string_view reason) {
  Error e;
  e.code = kParseErrorCode;
  // Unlike the text of Required, the location follows the name without "in": for "limit" in
  // "query" the message starts with "parsing limit query from".
  e.message = in.empty() ? Format("parsing %s from %q failed, because %s", name, value, reason)
                         : Format("parsing %s %s from %q failed, because %s", name, in, value, reason);
  e.name = std::move(name);
  e.in = std::move(in);
  return e;
}

namespace {

// A 400 about parameter `name` in `in`, whose text `describe` makes from
// "<name> in <in>".
template <class Describe>
Error ParameterError(std::string name, std::string in, Describe describe) {
  Error e;
  e.code = kParseErrorCode;
  // Hands the callback a phrase such as "limit in query", built while both strings still hold
  // their text.
  e.message = describe(Format("%s in %s", name, in));
  e.name = std::move(name);
  e.in = std::move(in);
  return e;
}

}  // namespace

// The lambda captures the view by reference. That holds because ParameterError calls it before
// returning and does not keep it.
Error Unpassable(std::string name, std::string in, std::string_view character) {
  return ParameterError(std::move(name), std::move(in),
                        [&](const std::string& named) { return transfer::UnpassableText(named, character); });
}

Error NotServed(std::string name, std::string in, std::string_view what) {
  return ParameterError(std::move(name), std::move(in),
                        [&](const std::string& named) { return transfer::RefusedNodeText(named, what); });
}

// Keeps the list as given, nested composites included; Flatten opens them later. The composite's
// own code and message do not reach the client through RenderError, which answers with a leaf.
Error Composite(std::vector<Error> errors) {
  Error e;
  e.kind = Error::Kind::kComposite;
  e.code = kCompositeCode;
  e.message = "validation failure list";
  e.errors = std::move(errors);
  return e;
}

Error NotFound(std::string_view escaped_path) {
  return Coded(404, Format("path %s was not found", escaped_path));
}

Error MethodNotAllowed(std::string_view method, std::vector<std::string> allowed) {
  std::string joined;
  for (const auto& m : allowed) {
    if (!joined.empty()) joined += ',';
    joined += m;
  }
  // Coded leaves the default kind, so the kind is set afterwards; RenderError needs it to add the
  // Allow header. The methods are joined for the message before the list is moved.
  Error e = Coded(405, Format("method %s is not allowed, but [%s] are", method, joined));
  e.kind = Error::Kind::kMethodNotAllowed;
  e.allowed = std::move(allowed);
  return e;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Separates by position and not by whether the text is empty, so an empty item still gets its
    // space.
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

Error InvalidContentType(std::string_view content_type, const std::vector<std::string>& allowed) {
  return Coded(415, Format("unsupported media type %q, only %v are allowed", content_type,
                           ListText(allowed)));
}

Error InvalidResponseFormat(const std::vector<std::string>& offered) {
  return Coded(406, Format("unsupported media type requested, only %v are available",
                           ListText(offered)));
}

Error Coded(int32_t code, std::string message) {
  Error e;
  e.code = code;
  e.message = std::move(message);
  return e;
}

Error Uncoded(std::string message) {
  Error e;
  e.kind = Error::Kind::kUncoded;
  e.code = 500;
  e.message = std::move(message);
  return e;
}

namespace {

// Walks depth first and copies only the leaves, which keeps their order. An empty composite adds
// nothing, so the result can be empty.
void FlattenInto(const Error& composite, std::vector<Error>& out) {
  for (const Error& e : composite.errors) {
    if (e.kind == Error::Kind::kComposite) {
      FlattenInto(e, out);
    } else {
      out.push_back(e);
    }
  }
}

std::string ErrorBody(int32_t code, std::string_view message) {
  std::string body = "{\"code\":";
  body += std::to_string(code);
  body += ",\"message\":";
  // Messages can contain quotes, for instance around a rejected value, so the text goes through
  // the JSON writer, which also adds the enclosing quotes.
  json::AppendString(body, message);
  body += '}';
  return body;
}

}  // namespace

Error Flatten(const Error& composite) {
  std::vector<Error> flat;
  FlattenInto(composite, flat);
  return Composite(std::move(flat));
}

ErrorAnswer RenderError(std::string_view method, const Error* error) {
  ErrorAnswer answer;
  answer.headers.Set("Content-Type", "application/json");
  const bool head = method == "HEAD";
  // Declared outside the block below because error may be pointed at it, while the flattened list
  // is gone when that block ends.
  Error first;
  if (error && error->kind == Error::Kind::kComposite) {
    Error flat = Flatten(*error);
    // A composite without leaves is treated like a missing error and answered 500.
    if (flat.errors.empty()) {
      error = nullptr;
    } else {
      first = std::move(flat.errors.front());
      error = &first;
    }
  }
  if (!error) {
    // A missing error is a fault of ours; its body is written even for HEAD.
    answer.status = 500;
    answer.body = ErrorBody(500, "Unknown error");
    return answer;
  }
  if (error->kind == Error::Kind::kUncoded) {
    answer.status = 500;
    if (!head) answer.body = ErrorBody(500, error->message);
    return answer;
  }
  // Codes from 600 up are validation codes and not HTTP statuses, so they are sent as 422, while
  // the body keeps the original: 602 gives status 422 with "code":602. A 404 is used for both.
  answer.status = error->code < 600 ? error->code : 422;
  if (error->kind == Error::Kind::kMethodNotAllowed) {
    std::string allow;
    for (const auto& m : error->allowed) {
      if (!allow.empty()) allow += ',';
      allow += m;
    }
    answer.headers.Add("Allow", std::move(allow));
  }
  if (!head) answer.body = ErrorBody(error->code, error->message);
  return answer;
}

boost::asio::awaitable<void> ServeError(http::Request& request, http::ResponseWriter& writer,
                                        const Error* error) {
  ErrorAnswer answer = RenderError(request.method, error);
  // The headers must be on the writer before Send starts the answer. The answer is a local of the
  // coroutine, so its body stays alive until the awaited Send is done.
  for (auto& [name, value] : answer.headers.fields()) writer.headers().Set(name, value);
  SetNoSniff(writer.headers());
  co_await writer.Send(answer.status, "application/json", answer.body);
}

}  // namespace gw::api
