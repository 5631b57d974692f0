/*
 * Turns a raw request into an operation's typed parameters or into an error to answer with. The
 * operation wrapper calls CheckMediaTypes first, then the BindRequest overload chosen by the
 * parameter type, and runs the handler if neither returns an error. Failures are returned as
 * composites, not thrown; decoding exceptions from the body are caught here and converted.
 */
#include "api/params.h"

#include <exception>
#include <tuple>

#include "api/media_type.h"
#include "transfer/transfer_spec.h"

namespace gw::api {
namespace {

// Query decoding: "+" is a blank, "%XY" a byte.
bool QueryUnescape(std::string_view in, std::string& out) {
  // Blanks are put in before percent decoding so that an escaped plus survives: "a+b%2Bc" becomes
  // "a b+c".
  std::string plus_as_blank(in);
  for (char& c : plus_as_blank) {
    if (c == '+') c = ' ';
  }
  return PercentDecode(plus_as_blank, out);
}

// Also true for empty text, as nothing but JSON whitespace is found in it.
bool IsJSONBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The first value of the submitted spec that the transfer client could not
// receive unchanged, read as the handler will read the spec. A model that
// does not convert is left to the handler, which reports that.
std::optional<Error> UnpassableMember(const DownloadTransferSpec& model) {
  std::optional<transfer::UnpassableValue> found;
  try {
    // Goes through MarshalJSON so that the check sees the same converted spec as the transfer
    // client, not the model's own fields.
    found = transfer::FindUnpassableValue(transfer::TransferSpecFromJson(model.MarshalJSON()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!found) return std::nullopt;
  return Unpassable("transfer_spec." + found->member, "body", found->character);
}

}  // namespace

bool HasBody(const http::Request& request) {
  // A declared length decides by itself; the buffered body is consulted just when the request
  // carries none.
  if (request.content_length) return *request.content_length > 0;
  return !request.body.empty();
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // The last pair sets `start` to size + 1, which ends the loop: "a=1&b=2" has 7 characters and
  // leaves 8. An empty query makes one pass and skips its empty pair.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    // A ";" inside a pair makes it invalid rather than a separator.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splits at the first "=", so "a=b=c" gives the value "b=c"; "flag" without one gives an empty
    // value. A bad escape in key or value drops that pair and parsing goes on.
    const std::size_t eq = pair.find('=');
    std::string key, value;
    if (!QueryUnescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::optional<Error> CheckMediaTypes(const Route& route, const http::Request& request,
                                     std::string& negotiated) {
  std::vector<Error> errors;
  if (HasBody(request)) {
    const auto header = request.headers.Get("Content-Type");
    // A body with a missing or empty Content-Type counts as binary data, so an operation that
    // consumes just JSON refuses it.
    const std::string_view value =
        header && !header->empty() ? *header : std::string_view("application/octet-stream");
    ParsedMediaType parsed = ParseMediaType(value);
    if (!parsed.reason.empty()) {
      errors.push_back(
          ParseError("Content-Type", "header", header.value_or(""), parsed.reason));
    } else if (!ContentTypeAllowed(route.consumes, parsed.type)) {
      errors.push_back(InvalidContentType(parsed.type, route.consumes));
    }
  }
  // The response type is negotiated after the body type has passed, so `negotiated` is set here or
  // the body error is returned alone.
  if (errors.empty()) {
    negotiated = NegotiateContentType(request.headers.GetAll("Accept"), route.produces);
    if (negotiated.empty()) errors.push_back(InvalidResponseFormat(route.produces));
  }
  if (errors.empty()) return std::nullopt;
  return Composite(std::move(errors));
}

std::optional<Error> BindRequest(GetFileDownloadParams& params, const http::Request& request,
                                 const RouteMatch&) {
  const auto query = ParseQuery(request.query);
  std::vector<Error> errors;
  auto bind = [&](const char* name, std::string& field) {
    const std::string* last = nullptr;
    for (const auto& [key, value] : query) {
      // The last occurrence counts, even when empty: "node=a&node=b" binds "b", while
      // "node=a&node=" is reported as missing.
      if (key == name) last = &value;
    }
    if (!last || last->empty()) {
      errors.push_back(Required(name, "query"));
    } else {
      field = *last;
    }
  };
  bind("node", params.Node);
  bind("path", params.Path);
  bind("user", params.User);
  // The values become the node, the user and the one source of the
  // transfer client's run; the source may be framed in a file-list line.
  for (const auto& [name, value, framed] : {std::tuple{"node", &params.Node, false},
                                            std::tuple{"path", &params.Path, true},
                                            std::tuple{"user", &params.User, false}}) {
    // Reads the fields bound above through their pointers, so it must follow the bind calls. Its
    // errors join the missing ones in one composite.
    if (auto c = transfer::UnpassableCharacter(*value, framed)) {
      errors.push_back(Unpassable(name, "query", *c));
    }
  }
  if (errors.empty()) return std::nullopt;
  return Composite(std::move(errors));
}

std::optional<Error> BindRequest(GetFileDownloadUsingTransferSpecIDParams& params,
                                 const http::Request&, const RouteMatch& match) {
  for (const auto& [name, value] : match.params) {
    if (name == "transfer_spec_id") params.TransferSpecID = value;
  }
  return std::nullopt;
}

// The steps run from presence to decoding, required members and finally values the transfer client
// cannot take; the first failing step ends the binding, and `params` is filled after the last.
std::optional<Error> BindRequest(PostTransferSpecForDownloadParams& params,
                                 const http::Request& request, const RouteMatch&) {
  // A body of whitespace is reported as missing rather than as a syntax error.
  if (!HasBody(request) || IsJSONBlank(request.body)) {
    return Composite({Required("transferSpec", "body")});
  }
  PostTransferSpecForDownloadBody body;
  try {
    body = PostTransferSpecForDownloadBody::FromJSON(request.body);
  } catch (const DecodeError& e) {
    return Composite({ParseError("transferSpec", "body", "", e.what())});
  }
  if (auto err = body.Validate()) return Composite({std::move(*err)});
  // Dereferencing the spec relies on Validate above having refused a body without one.
  if (auto err = UnpassableMember(*body.TransferSpec)) return Composite({std::move(*err)});
  params.TransferSpec = std::move(body);
  return std::nullopt;
}

}  // namespace gw::api
