/*
 * Builds the gateway's HTTP entry point from an API object. Serve copies the object's handlers and
 * hooks into a shared Pipeline and returns an outer handler that answers the document and
 * documentation paths itself and refuses unroutable requests. Matched requests pass through the
 * optional middleware to an inner handler, which finds the operation by its operationId and runs
 * media-type checks, binding and the operation handler. Since Serve takes copies, handlers must be
 * set before it is called; later changes do not reach a pipeline already built.
 */
#include "api/orvane_httpgateway_api.h"

#include <memory>
#include <unordered_map>

#include "api/docs_page.h"
#include "api/json_producer.h"
#include "api/protective_headers.h"
#include "api/router.h"
#include "web/response_writer.h"

namespace gw::api {
namespace {

using Dispatch = std::function<boost::asio::awaitable<void>(http::Request&, http::ResponseWriter&,
                                                            const RouteMatch&)>;

// The JSON text is built once and captured by value, so each request sends the same body without
// formatting it again.
template <typename Params>
OperationHandler<Params> NotImplemented(std::string_view operation) {
  std::string body = JSONString("operation " + std::string(operation) +
                                " has not yet been implemented");
  return [body](const Params&, http::Request&,
                http::ResponseWriter& writer) -> boost::asio::awaitable<void> {
    co_await WriteJSON(writer, 501, body);
  };
}

// The operation object: media-type checks, binding, then the handler.
template <typename Params>
Dispatch Operation(OperationHandler<Params> handler, ErrorWriter serve_error) {
  return [handler = std::move(handler), serve_error = std::move(serve_error)](
             http::Request& request, http::ResponseWriter& writer,
             const RouteMatch& match) -> boost::asio::awaitable<void> {
    std::string negotiated;
    // Binding is skipped once the media types fail, so a request is refused for one stage at a
    // time. The error lives in this coroutine's frame, which keeps the pointer given to
    // serve_error valid until the answer is written.
    std::optional<Error> error = CheckMediaTypes(*match.route, request, negotiated);
    Params params{};
    if (!error) error = BindRequest(params, request, match);
    if (error) {
      co_await serve_error(request, writer, &*error);
      co_return;
    }
    // Set before the handler runs so that the handler can override it; a refused request never
    // gets this preset.
    writer.headers().Set("Content-Type", negotiated);
    co_await handler(params, request, writer);
  };
}

// What requests share after Serve returns, held by shared_ptr from the outer handler.
struct Pipeline {
  // A view, not a copy: the document's characters must outlive the returned handler.
  std::string_view document;
  std::string docs_path;
  std::string docs_page;
  std::string docs_policy;
  // Placeholder without routes; Serve replaces it with the routes read from the document.
  Router router{{}};
  std::unordered_map<std::string, Dispatch> operations;  // by operationId
  ErrorWriter serve_error;
  std::function<void(std::string_view, int)> answered;
  http::Handler run_operation;  // the operations behind the per-operation middleware
};

}  // namespace

http::Handler OrvaneHttpgatewayAPI::Serve(MiddlewareBuilder builder) const {
  auto p = std::make_shared<Pipeline>();
  p->document = spec;
  p->docs_path.assign(kBasePath).append("docs");
  p->docs_page = RenderDocsPage(spec, "/swagger.json");
  p->docs_policy = DocsPagePolicy();
  p->router = Router(RoutesFromDocument(spec));
  // The qualified name is needed because the member ServeError hides the function of the same name
  // inside this method.
  p->serve_error = ServeError ? ServeError : ErrorWriter(api::ServeError);
  // The keys must equal the operationIds in the document. A route whose id has no entry here
  // matches, but ends at serve_error with a null error.
  p->operations = {
      {"getFileDownload", Operation(FileDownloadGetFileDownloadHandler, p->serve_error)},
      {"getFileDownloadUsingTransferSpecID",
       Operation(FileDownloadGetFileDownloadUsingTransferSpecIDHandler, p->serve_error)},
      {"getGatewayConfig", Operation(GatewayGetGatewayConfigHandler, p->serve_error)},
      {"getGatewayConfigOptions", Operation(GatewayGetGatewayConfigOptionsHandler, p->serve_error)},
      {"postFileWithTransferFileSpec",
       Operation(TransferSpecFileUploadPostFileWithTransferFileSpecHandler, p->serve_error)},
      {"postTransferSpecForDownload",
       Operation(TransferSpecPostTransferSpecForDownloadHandler, p->serve_error)},
  };
  // Weak: the pipeline owns this handler.
  p->answered = Answered;
  std::weak_ptr<Pipeline> weak = p;
  http::Handler operations = [weak](http::Request& request,
                                    http::ResponseWriter& writer) -> boost::asio::awaitable<void> {
    // The lock keeps the pipeline alive while the operation is suspended. If it is already gone,
    // nothing is written.
    auto self = weak.lock();
    if (!self) co_return;
    // Matched again because http::Handler has no parameter for a RouteMatch, so the outer
    // handler's result cannot travel through the middleware.
    RouteMatch match = self->router.Match(request.method, request.path);
    auto it = match.route ? self->operations.find(match.route->operation_id)
                          : self->operations.end();
    if (it == self->operations.end() || !it->second) {
      co_await self->serve_error(request, writer, nullptr);
      co_return;
    }
    // The exception is held back so that Answered hears of the operation first, then rethrown for
    // the caller to deal with.
    std::exception_ptr failure;
    try {
      co_await it->second(request, writer, match);
    } catch (...) {
      failure = std::current_exception();
    }
    if (self->answered) self->answered(it->first, writer.status());
    if (failure) std::rethrow_exception(failure);
  };
  p->run_operation = builder ? builder(std::move(operations)) : std::move(operations);

  return [p](http::Request& request, http::ResponseWriter& writer) -> boost::asio::awaitable<void> {
    std::string decoded;
    // The fixed paths are compared in decoded form, so "/%73wagger.json" also reaches the
    // document. A path that does not decode is compared as it came; the router gets the raw path
    // either way.
    if (!PercentDecode(request.path, decoded)) decoded = request.path;
    if (decoded == "/swagger.json") {
      SetNoSniff(writer.headers());
      co_await writer.Send(200, "application/json", p->document);
      co_return;
    }
    if (decoded == p->docs_path) {
      SetNoSniff(writer.headers());
      writer.headers().Set("Content-Security-Policy", p->docs_policy);
      co_await writer.Send(200, "text/html; charset=utf-8", p->docs_page);
      co_return;
    }
    RouteMatch match = p->router.Match(request.method, request.path);
    if (!match.route) {
      // An empty `allowed` means no method fits this path, hence not found; otherwise the answer
      // names the methods that do.
      Error error = match.allowed.empty() ? NotFound(request.path)
                                          : MethodNotAllowed(request.method, match.allowed);
      co_await p->serve_error(request, writer, &error);
      co_return;
    }
    co_await p->run_operation(request, writer);
  };
}

// Fills each operation with a 501 handler, so the object can be served before real handlers
// replace them.
OrvaneHttpgatewayAPI NewOrvaneHttpgatewayAPI(std::string_view document) {
  OrvaneHttpgatewayAPI api;
  api.spec = document;
  api.FileDownloadGetFileDownloadHandler =
      NotImplemented<GetFileDownloadParams>("file_download.GetFileDownload");
  api.FileDownloadGetFileDownloadUsingTransferSpecIDHandler =
      NotImplemented<GetFileDownloadUsingTransferSpecIDParams>(
          "file_download.GetFileDownloadUsingTransferSpecID");
  api.GatewayGetGatewayConfigHandler =
      NotImplemented<GetGatewayConfigParams>("gateway.GetGatewayConfig");
  api.GatewayGetGatewayConfigOptionsHandler =
      NotImplemented<GetGatewayConfigOptionsParams>("gateway.GetGatewayConfigOptions");
  api.TransferSpecFileUploadPostFileWithTransferFileSpecHandler =
      NotImplemented<PostFileWithTransferFileSpecParams>(
          "transfer_spec_file_upload.PostFileWithTransferFileSpec");
  api.TransferSpecPostTransferSpecForDownloadHandler =
      NotImplemented<PostTransferSpecForDownloadParams>(
          "transfer_spec.PostTransferSpecForDownload");
  api.ServeError = api::ServeError;
  api.PreServerShutdown = [] {};
  api.ServerShutdown = [] {};
  return api;
}

}  // namespace gw::api
