#include "endpoints/download_by_id.h"

#include <exception>
#include <optional>
#include <string>

#include "endpoints/download_common.h"
#include "endpoints/refusals.h"
#include "web/request.h"
#include "web/response_writer.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "transfer/service_error.h"
#include "store/spec_store.h"
#include "transfer/tags.h"
#include "transfer/transfer_service.h"
#include "vexa/transfer_slots.h"
#include "vexa/source_file_list.h"

namespace gw::endpoints {

namespace net = boost::asio;

namespace {

// Logs a failure that left the transfer and answers it (see the header).
net::awaitable<void> AnswerFailure(const std::string& transfer_id, std::exception_ptr failure,
                                   http::ResponseWriter& writer) {
  bool service_error = false;
  try {
    std::rethrow_exception(failure);
  } catch (const transfer::ServiceError& e) {
    service_error = true;
    LogCaughtServiceError(transfer_id, e);
  } catch (...) {
    log::With("transferID", transfer_id)
        .Error(gw::Format("Caught Runtime Panic Exception (%v) Stack Trace (%v)",
                          transfer::FailureText(failure), StackTraceText()));
  }
  if (service_error) {
    // 400 whatever status the error carries: the transfer spec is the suspect.
    co_await AnswerDownloadError(writer, 400, kTransferSpecCode, kDownloadContentError);
  } else {
    co_await AnswerInternalServerError(writer);
  }
}

// Why a stored spec is refused for a node the allowlist in force does not
// admit (logged), or nothing. The spec is kept: the list may have changed
// since it was submitted, and a gateway sharing the store whose list admits
// it may still serve it.
std::optional<std::string> NodeNotServed(const HandlerContext& context, const transfer::TransferSpec& spec) {
  const std::optional<transfer::RefusedNode> refused = transfer::FindRefusedNode(spec, context.nodes.Current());
  if (!refused) return std::nullopt;
  std::string text = transfer::RefusedNodeText(refused->member, refused->what);
  log::With("transferID", spec.ID).Error(gw::Format("Transfer spec refused, kept in the store: %v", text));
  return text;
}

net::awaitable<void> ServeDownloadByID(HandlerContext context,
                                       const api::GetFileDownloadUsingTransferSpecIDParams& params,
                                       http::Request& request, http::ResponseWriter& writer) {
  const std::string& id = params.TransferSpecID;
  std::string transfer_id = id;
  std::exception_ptr failure;
  std::string source_file_list;
  // Outlives the list's removal below.
  std::optional<vexa::SourceFileListRoom> list_room;
  std::optional<std::string> store_unavailable;
  try {
    std::optional<transfer::TransferSpec> found = co_await context.specs.Find(id);
    if (!found) {
      context.shares.specs.Gone(id);  // expired, or taken through another gateway
      co_await AnswerDownloadError(writer, 400, kTransferSpecCode, kDownloadInvalidated);
      co_return;
    }
    transfer::TransferSpec spec = std::move(*found);
    log::With("transferID", id)
        .Info(gw::Format("Transfer spec found with length paths %v", spec.Path.size()));
    if (std::optional<std::string> refused = NodeNotServed(context, spec)) {
      co_await AnswerDownloadError(writer, 400, kTransferSpecCode, *refused);
      co_return;
    }

    std::optional<std::string> tag_error =
        transfer::SetTransferTag(spec, MakeTagRequest(request), context.config.TransferConfig.ZipCompression);
    if (tag_error) {
      log::With("transferID", id)
          .Error(gw::Format("Error in building transfer tags (%v), Error Message (%v)",
                            transfer::TagsText(spec.Tags), *tag_error));
      co_await AnswerDownloadError(writer, 500, "HTTP-GWY", kTransferTagsError);
      co_return;
    }
    transfer_id = spec.ID;

    // Taken before the spec is removed: a refused download can be fetched
    // again later. Given back (the child reaped) before a failure is answered.
    vexa::TransferSlots::Grant slot = context.slots.TryAcquireFor(ClientOf(request));
    if (!slot.slot) {
      LogCaughtServiceError(transfer_id, *slot.refusal);
      co_await AnswerDownloadError(writer, 503, "503", slot.refusal->DisplayMessage());
      co_return;
    }

    // Room for the source file list, also taken before the spec is removed.
    list_room = context.file_lists.TryReserve(spec);
    if (!list_room) {
      const transfer::ServiceError full = context.file_lists.FullError();
      metrics::CountRefusal("file_list_full");
      LogCaughtServiceError(transfer_id, full);
      co_await AnswerDownloadError(writer, 503, "503", full.DisplayMessage());
      co_return;
    }

    // Of two requests for the same id only the one that removes the spec
    // runs the transfer: a submitted spec serves one download.
    const bool taken = co_await context.specs.Take(id);
    // No longer waiting, whoever took it: its submitter's share is free.
    context.shares.specs.Gone(id);
    if (!taken) {
      co_await AnswerDownloadError(writer, 400, kTransferSpecCode, kDownloadInvalidated);
      co_return;
    }

    DownloadOutcome outcome = co_await RunDownload(spec, writer, context.processors());
    failure = outcome.failure;
    source_file_list = std::move(outcome.source_file_list);
  } catch (const transfer::SpecStoreUnavailable& e) {
    log::With("transferID", id).Error(gw::Format("Transfer spec store unavailable: %v", e.Cause()));
    CountStoreRefusal(e);
    store_unavailable = e.what();
  } catch (...) {
    failure = std::current_exception();
  }

  // Exit steps: the child is stopped (RunDownload); remove exactly the list
  // its command created, then answer a failure.
  vexa::DeleteSourceFileList(transfer_id, source_file_list);
  if (store_unavailable) {
    co_await AnswerDownloadError(writer, 503, "503", *store_unavailable);
  } else if (ClientLeft(transfer_id, failure)) {
    writer.Abort();  // nobody to answer
  } else if (failure) {
    co_await AnswerFailure(transfer_id, failure, writer);
  }
}

}  // namespace

api::OperationHandler<api::GetFileDownloadUsingTransferSpecIDParams>
GetFileDownloadUsingTransferSpecIDHandler(HandlerContext context) {
  return [context](const api::GetFileDownloadUsingTransferSpecIDParams& params, http::Request& request,
                   http::ResponseWriter& writer) { return ServeDownloadByID(context, params, request, writer); };
}

}  // namespace gw::endpoints
