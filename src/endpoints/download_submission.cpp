/*
 * Turns a submitted download model into a stored transfer spec and answers with the id and URL
 * that fetch it. The handler converts the model, refuses nodes that are not served, reserves a
 * place in the client's share and only then submits the spec. Each reservation is settled by
 * Submitted or Cancelled. Outcomes are gathered in local variables and sent after the try block,
 * because a coroutine cannot await inside a catch.
 */
#include "endpoints/download_submission.h"

#include <exception>
#include <optional>
#include <string>

#include "api/errors.h"
#include "api/json_producer.h"
#include "config/configuration.h"
#include "endpoints/client_shares.h"
#include "endpoints/refusals.h"
#include "web/request.h"
#include "web/response_writer.h"
#include "log/logger.h"
#include "transfer/service_error.h"
#include "store/spec_store.h"
#include "transfer/tags.h"
#include "transfer/transfer_service.h"

namespace gw::endpoints {
namespace {

transfer::ServiceError ConversionError(const std::string& err, std::string operation,
                                       const api::DownloadTransferSpec& model) {
  return transfer::ServiceError(err, std::move(operation), transfer::kGatewayErrorCode)
      .HTTPStatusCode(400)
      .Parameters("downloadTransferSpec", model.Text());
}

// The status serves as message code as well: 503 gives the code "503" beside the number 503.
std::string ErrorBody(int64_t status, std::string message) {
  api::ErrorResponse response;
  response.MessageCode = std::to_string(status);
  response.StatusCode = status;
  response.Message = std::move(message);
  return response.MarshalJSON();
}

}  // namespace

transfer::TransferSpec getTransferSpec(const api::DownloadTransferSpec& model) {
  // Writing and reading have separate try blocks so that the error's operation tells which half
  // failed.
  std::string text;
  try {
    text = model.MarshalJSON();
  } catch (const std::exception& e) {
    throw ConversionError(e.what(), "Marshalling Download Transfer Spec", model);
  }
  try {
    return transfer::TransferSpecFromJson(text);
  } catch (const std::exception& e) {
    throw ConversionError(e.what(), "Unmarshalling Download Transfer Spec", model);
  }
}

std::string DownloadURL(std::string_view scheme, std::string_view host, std::string_view id) {
  std::string url;
  // The fixed parts, "://" and the path, take 3 + 29 = 32 characters, so the 40 extra cover them
  // and the appends need no second allocation.
  url.reserve(scheme.size() + host.size() + id.size() + 40);
  url.append(scheme).append("://").append(host).append("/orvane/http-gwy/v1/download/").append(id);
  return url;
}

api::OperationHandler<api::PostTransferSpecForDownloadParams> PostTransferSpecForDownloadHandler(
    HandlerContext context) {
  return [context](const api::PostTransferSpecForDownloadParams& params, http::Request& request,
            http::ResponseWriter& writer) -> boost::asio::awaitable<void> {
    // Empty until Submit returns, so a failure before that is logged with an empty transferID.
    std::string transfer_id;
    int status = 200;
    std::string body;
    std::optional<api::Error> refusal;
    try {
      // Binding guarantees the model is present.
      transfer::TransferSpec spec = getTransferSpec(params.TransferSpec.TransferSpec.value());
      // Checked before the share is reserved, so a refused spec has no reservation to give back.
      if (auto refused = transfer::FindRefusedNode(spec, context.nodes.Current())) {
        // Never stored; answered as the binding answers the spec's other
        // faults.
        refusal = api::Composite(
            {api::NotServed("transfer_spec." + std::string(refused->member), "body", refused->what)});
      } else {
        if (!spec.Path.empty()) spec.ZipRequired = true;
        // Neither store keeps tags that the download could never pass on.
        transfer::DropUnusableTags(spec);
        // An owned copy, since ClientOf returns only a view and the name is needed again after the
        // awaits below.
        const std::string client(ClientOf(request));
        if (!co_await ReserveSpecShare(context.shares, context.specs, client)) {
          const std::string message = SpecShareRefusal(context.shares);
          log::Error(Format("Transfer spec of client (%v) not stored: %v", client, message));
          status = 503;
          body = ErrorBody(503, message);
        } else {
          try {
            transfer_id = co_await context.specs.Submit(std::move(spec));
          } catch (...) {
            // Gives the reservation back, as no spec was stored for it; otherwise the client's
            // share would stay smaller. The rethrow lets the outer handlers choose the status.
            context.shares.specs.Cancelled(client);
            throw;
          }
          // Ties the reservation to the new id, by which the download handler later releases it
          // through Gone(id).
          context.shares.specs.Submitted(client, transfer_id, store::SpecShares::Clock::now());
          api::TransferSpecDownloadResponse response;
          response.TransferSpecID = transfer_id;
          response.URL = DownloadURL(context.config.ServerConfig.Scheme,
                                     request.headers.Get("Host").value_or(""), transfer_id);
          body = response.MarshalJSON();
        }
      }
    } catch (const transfer::SpecStoreUnavailable& e) {
      log::Error(Format("Transfer spec not stored: %v", e.Cause()));
      CountStoreRefusal(e);
      status = 503;
      body = ErrorBody(503, e.what());
    } catch (const transfer::ServiceError& e) {
      log::With("transferID", transfer_id).Error(Format("Caught Panic Exception %v", e.Error()));
      transfer::TraceLog(e);
      status = 400;
      body = ErrorBody(e.GetHTTPStatusCode(), e.DisplayMessage());
    } catch (const std::exception& e) {
      log::With("transferID", transfer_id).Error(Format("Caught Panic Exception %v", e.what()));
      status = 500;
      body = ErrorBody(500, "Internal Server Error");
    }
    // A refused node leaves status at 200 and body empty, so it must be answered here and return
    // before the common answer below. The error list was built with one entry, so front() is
    // valid.
    if (refusal) {
      log::Error(Format("Transfer spec not stored: %v", refusal->errors.front().message));
      co_await api::ServeError(request, writer, &*refusal);
      co_return;
    }
    // Covers both ways to a 503: the client's share is used up, or the store is unavailable.
    if (status == 503) SetRetryAfter(writer.headers());
    co_await api::WriteJSON(writer, status, body);
  };
}

}  // namespace gw::endpoints
