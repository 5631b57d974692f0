#include "endpoints/configure_api.h"

#include "api/cors.h"
#include "endpoints/download_by_id.h"
#include "endpoints/download_submission.h"
#include "endpoints/file_download.h"
#include "endpoints/info.h"
#include "endpoints/upload_session.h"
#include "log/logger.h"
#include "metrics/metrics.h"

namespace gw::endpoints {
namespace {

// Counts every answer of the operation for the operators' metrics.
template <typename Params>
api::OperationHandler<Params> Counted(std::string_view operation, api::OperationHandler<Params> handler) {
  return [operation, handler = std::move(handler)](const Params& params, http::Request& request,
                                                   http::ResponseWriter& writer) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await handler(params, request, writer);
    } catch (...) {
      failure = std::current_exception();
    }
    metrics::CountRequest(operation, writer.status());
    if (failure) std::rethrow_exception(failure);
  };
}

}  // namespace

http::Handler ConfigureAPI(api::OrvaneHttpgatewayAPI& api, HandlerContext context) {
  api.ServeError = api::ServeError;
  api.Logger = [](std::string_view line) { log::Info(line); };
  api.ServerShutdown = [] {};

  api.GatewayGetGatewayConfigHandler = Counted("getGatewayConfig", GetGatewayConfigHandler());
  // A plain OPTIONS request (not a preflight) gets the same record as GET.
  api.GatewayGetGatewayConfigOptionsHandler = Counted<api::GetGatewayConfigOptionsParams>(
      "getGatewayConfigOptions",
      [info = GetGatewayConfigHandler()](const api::GetGatewayConfigOptionsParams&,
                                         http::Request& request,
                                         http::ResponseWriter& writer) -> boost::asio::awaitable<void> {
        co_await info(api::GetGatewayConfigParams{}, request, writer);
      });
  api.TransferSpecPostTransferSpecForDownloadHandler =
      Counted("postTransferSpecForDownload", PostTransferSpecForDownloadHandler(context));
  api.FileDownloadGetFileDownloadUsingTransferSpecIDHandler =
      Counted("getFileDownloadUsingTransferSpecID", GetFileDownloadUsingTransferSpecIDHandler(context));
  api.FileDownloadGetFileDownloadHandler = Counted("getFileDownload", GetFileDownloadHandler(context));
  api.TransferSpecFileUploadPostFileWithTransferFileSpecHandler = Counted<api::PostFileWithTransferFileSpecParams>(
      "postFileWithTransferFileSpec",
      [context](const api::PostFileWithTransferFileSpecParams& params, http::Request& request,
                http::ResponseWriter& writer) {
        return WsFileUploadWithTransferSpecHandler(context, params, request, writer);
      });

  api::CorsOptions cors;
  cors.allowed_origins = context.config.ServerConfig.Cors;
  return api::CorsLayer(api::Cors(std::move(cors)), api.Serve());
}

}  // namespace gw::endpoints
