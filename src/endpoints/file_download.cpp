#include "endpoints/file_download.h"

#include <exception>
#include <optional>
#include <string>

#include "api/errors.h"
#include "endpoints/download_common.h"
#include "web/request.h"
#include "web/response_writer.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "transfer/service_error.h"
#include "transfer/uuid.h"
#include "vexa/transfer_slots.h"
#include "vexa/path_text.h"
#include "vexa/source_file_list.h"

namespace gw::endpoints {

namespace net = boost::asio;

namespace {

// The status a ServiceError is answered with: its own when it is an error
// status, else 500.
int AnswerStatus(const transfer::ServiceError& error) {
  int64_t status = error.GetHTTPStatusCode();
  return status >= 400 && status <= 599 ? static_cast<int>(status) : 500;
}

net::awaitable<void> ServeFileDownload(HandlerContext context, const api::GetFileDownloadParams& params,
                                       http::Request& request, http::ResponseWriter& writer) {
  // The node is the one value of the spec that names a node: refused as the
  // binding refuses the query's other faults, before anything starts.
  if (transfer::FindRefusedNode(SingleFileDownloadSpec({}, params), context.nodes.Current())) {
    const api::Error refusal = api::Composite({api::NotServed("node", "query", "host")});
    log::Error(gw::Format("File download refused: %v", refusal.errors.front().message));
    co_await api::ServeError(request, writer, &refusal);
    co_return;
  }
  std::string transfer_id;
  std::exception_ptr failure;
  try {
    transfer_id = transfer::NewUUID();
    log::With("transferID", transfer_id)
        .Info(gw::Format("User (%v) requesting file - (%v) from ZELT node (%v).", params.User,
                         params.Path, params.Node));
    // Given back (the child reaped) before the failure is logged and answered.
    vexa::TransferSlots::Grant slot = context.slots.TryAcquireFor(ClientOf(request));
    if (!slot.slot) throw *slot.refusal;
    const transfer::TransferSpec spec = SingleFileDownloadSpec(transfer_id, params);
    // A path long enough for a source file list needs room for it before
    // the list is written; given back once the list is removed.
    std::optional<vexa::SourceFileListRoom> list_room = context.file_lists.TryReserve(spec);
    if (!list_room) {
      metrics::CountRefusal("file_list_full");
      throw context.file_lists.FullError();
    }
    DownloadOutcome outcome = co_await RunDownload(spec, writer, context.processors());
    failure = outcome.failure;
    // The list goes when its transfer ends, whatever the outcome, rather
    // than waiting for the next start-up: requests could otherwise fill
    // the disk with lists.
    vexa::DeleteSourceFileList(transfer_id, outcome.source_file_list);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (ClientLeft(transfer_id, failure)) {
    writer.Abort();  // nobody to answer
    co_return;
  }

  // Recovery step: log, then answer while nothing has been sent.
  int status = 0;
  std::string message;
  try {
    std::rethrow_exception(failure);
  } catch (const transfer::ServiceError& e) {
    LogCaughtServiceError(transfer_id, e);
    status = AnswerStatus(e);
    message = e.DisplayMessage();
  } catch (...) {
    log::With("transferID", transfer_id)
        .Error(gw::Format("Caught Runtime Panic Exception %v", transfer::FailureText(failure)));
  }
  if (status) {
    co_await AnswerDownloadError(writer, status, std::to_string(status), message);
  } else {
    co_await AnswerInternalServerError(writer);
  }
}

}  // namespace

transfer::TransferSpec SingleFileDownloadSpec(const std::string& transfer_id,
                                              const api::GetFileDownloadParams& params) {
  transfer::TransferSpec spec;
  spec.ID = transfer_id;
  spec.RemoteHost = params.Node;
  spec.RemoteUser = params.User;
  spec.Authentication = "public";
  spec.Direction = "recv";
  spec.Path.emplace_back().Source = params.Path;
  spec.DownloadName = vexa::LastElement(params.Path);
  return spec;
}

api::OperationHandler<api::GetFileDownloadParams> GetFileDownloadHandler(HandlerContext context) {
  return [context](const api::GetFileDownloadParams& params, http::Request& request,
                   http::ResponseWriter& writer) { return ServeFileDownload(context, params, request, writer); };
}

}  // namespace gw::endpoints
