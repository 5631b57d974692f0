// The parameters record of each operation and its binding from the request:
// query and path parameters, the JSON body of the download submission, and
// the media-type checks every operation makes first. Binding failures are
// validation errors answered by the error writer; they never reach a handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/models.h"
#include "api/router.h"
#include "web/request.h"

namespace gw::api {

struct GetFileDownloadParams {
  std::string Node;  // query "node"
  std::string Path;  // query "path"
  std::string User;  // query "user"
};

struct GetFileDownloadUsingTransferSpecIDParams {
  std::string TransferSpecID;  // path segment "transfer_spec_id"
};

struct GetGatewayConfigParams {};
struct GetGatewayConfigOptionsParams {};
struct PostFileWithTransferFileSpecParams {};

struct PostTransferSpecForDownloadParams {
  PostTransferSpecForDownloadBody TransferSpec;  // the request body
};

// Whether the request carries a body: a positive Content-Length, or no
// Content-Length and at least one byte.
bool HasBody(const http::Request& request);

// The decoded name/value pairs of a query string, in order ("+" is a blank;
// pairs that do not decode are skipped).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// Checks the request's Content-Type against what the route consumes (when
// there is a body) and negotiates the response type from Accept. On success
// returns nothing and sets `negotiated`; else a 422 composite of the failures.
std::optional<Error> CheckMediaTypes(const Route& route, const http::Request& request,
                                     std::string& negotiated);

// Binding: fills the record from the request and the matched route; returns
// the validation error (a composite) when it fails.
std::optional<Error> BindRequest(GetFileDownloadParams& params, const http::Request& request,
                                 const RouteMatch& match);
std::optional<Error> BindRequest(GetFileDownloadUsingTransferSpecIDParams& params,
                                 const http::Request& request, const RouteMatch& match);
std::optional<Error> BindRequest(PostTransferSpecForDownloadParams& params,
                                 const http::Request& request, const RouteMatch& match);
// The records without fields bind nothing.
template <typename Params>
std::optional<Error> BindRequest(Params&, const http::Request&, const RouteMatch&) {
  return std::nullopt;
}

}  // namespace gw::api
