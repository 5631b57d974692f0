// The API object: one handler per operation of the API document, the error
// writer, the server hooks, and Serve, which builds the request pipeline
// (document endpoint, documentation page, router, binding, handlers).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_document.h"
#include "api/errors.h"
#include "api/params.h"
#include "web/handler.h"

namespace gw::api {

// An operation handler gets the bound parameters and the raw request (whose
// body, headers and WebSocket upgrader it may use) and writes the whole
// answer. Content-Type is preset to the negotiated type ("application/json");
// a handler that sends other content sets its own.
template <typename Params>
using OperationHandler = std::function<boost::asio::awaitable<void>(
    const Params&, http::Request&, http::ResponseWriter&)>;

using ErrorWriter = std::function<boost::asio::awaitable<void>(
    http::Request&, http::ResponseWriter&, const Error*)>;

// Wraps the handler that runs matched operations (per-operation middleware).
using MiddlewareBuilder = std::function<http::Handler(http::Handler)>;

struct OrvaneHttpgatewayAPI {
  std::string_view spec;  // the API document, as published
  std::vector<std::string> defaultConsumes = {"application/json"};
  std::vector<std::string> defaultProduces = {"application/json"};

  OperationHandler<GetFileDownloadParams> FileDownloadGetFileDownloadHandler;
  OperationHandler<GetFileDownloadUsingTransferSpecIDParams>
      FileDownloadGetFileDownloadUsingTransferSpecIDHandler;
  OperationHandler<GetGatewayConfigParams> GatewayGetGatewayConfigHandler;
  OperationHandler<GetGatewayConfigOptionsParams> GatewayGetGatewayConfigOptionsHandler;
  OperationHandler<PostFileWithTransferFileSpecParams>
      TransferSpecFileUploadPostFileWithTransferFileSpecHandler;
  OperationHandler<PostTransferSpecForDownloadParams>
      TransferSpecPostTransferSpecForDownloadHandler;

  // Answers every routing, negotiation and binding failure.
  ErrorWriter ServeError;
  // Told every matched operation's answer (its operationId and status), also
  // when binding refused the request or the handler threw; unset by default.
  std::function<void(std::string_view operation, int status)> Answered;
  // Called by the server's shutdown; both do nothing by default.
  std::function<void()> PreServerShutdown;
  std::function<void()> ServerShutdown;
  // Print function for the server's own log lines; unset until configured.
  std::function<void(std::string_view)> Logger;

  // The pipeline over the handlers as they are now: "/swagger.json" (any
  // method) publishes `spec`, "/orvane/http-gwy/docs" the documentation page,
  // everything else goes to the router; matched requests pass `builder` (when
  // set) and are bound and handed to their operation's handler. Throws
  // std::runtime_error when `spec` does not parse.
  http::Handler Serve(MiddlewareBuilder builder = {}) const;
};

// The object with default handlers answering 501 with the JSON string
// "operation <group>.<Operation> has not yet been implemented".
OrvaneHttpgatewayAPI NewOrvaneHttpgatewayAPI(std::string_view document = ApiDocument());

}  // namespace gw::api
