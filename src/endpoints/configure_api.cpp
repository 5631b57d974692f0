#include "endpoints/configure_api.h"

#include "api/cors.h"
#include "endpoints/client_shares.h"
#include "endpoints/download_by_id.h"
#include "endpoints/download_submission.h"
#include "endpoints/file_download.h"
#include "endpoints/http_upload.h"
#include "endpoints/info.h"
#include "endpoints/upload_session.h"
#include "log/logger.h"
#include "metrics/metrics.h"

namespace gw::endpoints {

http::Handler ConfigureAPI(api::OrvaneHttpgatewayAPI& api, HandlerContext context) {
  api.ServeError = api::ServeError;
  api.Logger = [](std::string_view line) { log::Info(line); };
  api.ServerShutdown = [] {};

  // Every answer of an operation counts for the operators' metrics, those
  // refused while binding its parameters too.
  api.Answered = [](std::string_view operation, int status) { metrics::CountRequest(operation, status); };

  api.GatewayGetGatewayConfigHandler = GetGatewayConfigHandler();
  // A plain OPTIONS request (not a preflight) gets the same record as GET.
  api.GatewayGetGatewayConfigOptionsHandler =
      [info = GetGatewayConfigHandler()](const api::GetGatewayConfigOptionsParams&,
                                         http::Request& request,
                                         http::ResponseWriter& writer) -> boost::asio::awaitable<void> {
    co_await info(api::GetGatewayConfigParams{}, request, writer);
  };
  api.TransferSpecPostTransferSpecForDownloadHandler = PostTransferSpecForDownloadHandler(context);
  api.FileDownloadGetFileDownloadUsingTransferSpecIDHandler = GetFileDownloadUsingTransferSpecIDHandler(context);
  api.FileDownloadGetFileDownloadHandler = GetFileDownloadHandler(context);
  api.TransferSpecFileUploadPostFileWithTransferFileSpecHandler =
      [context](const api::PostFileWithTransferFileSpecParams& params, http::Request& request,
                http::ResponseWriter& writer) {
        return WsFileUploadWithTransferSpecHandler(context, params, request, writer);
      };

  // Every operation's request gets its client address, and meets the
  // client's request rate, before it is bound. The multipart upload answers
  // before the router (its POST is no operation of the API document) and
  // meets the client shares in its own way there.
  http::Handler operations = api.Serve([&shares = context.shares](http::Handler ops) {
    return ClientShareLayer(shares, std::move(ops));
  });
  return api::CorsLayer(context.cors, WithHttpUpload(context, std::move(operations)));
}

}  // namespace gw::endpoints
