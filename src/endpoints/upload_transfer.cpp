/*
 * Carries one upload from its spec to the end of the transfer client. Begin checks the spec, takes
 * a slot, starts the child and announces the totals; Upload and Fill then pass work to the
 * processor that drives the child, and End closes the stream, waits for the child and turns a bad
 * exit into the session's failure. The state they share is `processor_`: while it is empty, Fill
 * and Upload have nothing to write to and End does nothing. The session must therefore run Begin
 * before slices can succeed, and End before it reports a failure, since End may supply one.
 */
#include "endpoints/upload_transfer.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "api/cors.h"
#include "base/format.h"
#include "config/configuration.h"
#include "endpoints/client_shares.h"
#include "endpoints/download_common.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "transfer/service_error.h"
#include "transfer/uuid.h"
#include "web/request.h"

namespace gw::endpoints {

namespace net = boost::asio;

namespace {
constexpr std::string_view kWispOperation = "Internal Error - Execute WISP file transfer";
}  // namespace

bool OriginAdmitted(const http::Request& request, const api::Cors& cors) {
  auto origin = request.headers.Get("Origin");
  // A request without the header is admitted: browsers send Origin with a WebSocket handshake, so
  // there is no page origin to check.
  if (!origin) return true;
  return cors.OriginAllowed(*origin);
}

UploadTransfer::UploadTransfer(HandlerContext context, const http::Request& request)
    : context_(context), tag_request_(MakeTagRequest(request)), client_(ClientOf(request)) {}

// Everything that can refuse the spec runs before the slot is taken and the child started, so a
// refused spec costs neither.
net::awaitable<void> UploadTransfer::Begin(const boost::json::value& document) {
  transfer::TransferSpec spec = getTransferSpec(document);
  if (auto refused = transfer::FindRefusedNode(spec, context_.nodes.Current())) {
    const std::string text =
        "Invalid Transfer Spec received. " + transfer::RefusedNodeText(refused->member, refused->what);
    throw transfer::ServiceError(text, text).HTTPStatusCode(400);
  }
  if (auto error = transfer::SetTransferTag(spec, tag_request_, context_.config.TransferConfig.ZipCompression)) {
    constexpr const char* kTagsError = "Internal Error in setting transfer tags";
    throw transfer::ServiceError(kTagsError, kTagsError).HTTPStatusCode(500);
  }
  // Reads the local `spec`, so it must come before the move below; a blank source throws here.
  files_ = initfileSrcDestnMap(spec);
  spec_ = std::move(spec);

  AcquireSlot();
  auto executor = co_await net::this_coro::executor;
  processor_.emplace(stdio::NewUploadProcessor(spec_, executor, context_.processors()));
  processor_->Start();
  started_ = std::chrono::steady_clock::now();
  metrics::TransferStarted(metrics::Direction::kUpload);

  session_id_ = transfer::NewUUID();
  log::With("transferID", session_id_).Info(Format("Initiating Transfer ID (%v)", session_id_));
  processor_->TransferID = session_id_;

  // Written before Begin returns, and so ahead of the first slice's file record.
  if (context_.config.VexaConfig.SendStdioTarTotalBytesAndFiles) {
    co_await handleTotalFileTranferHeader(spec_, upload_);
  }
  // Set last: a Begin that throws at any step leaves it false.
  begun_ = true;
}

void UploadTransfer::AcquireSlot() {
  vexa::TransferSlots::Grant grant = context_.slots.TryAcquireFor(client_);
  if (!grant.slot) throw *grant.refusal;
  // End does not reset the slot, so it stays taken while the child is being awaited.
  slot_.emplace(std::move(*grant.slot));
}

// Before the spec there is no child: that is a fault of the writing side,
// reported as such.
net::awaitable<std::optional<std::size_t>> UploadTransfer::Fill(const stdio::UploadProcessor::PipeSource& source) {
  if (!processor_) co_return std::nullopt;
  co_return co_await processor_->Fill(source);
}

// A slice sent before any spec fails here: a fresh file map lets slice 0 through, and its header
// is the first write. The id in the message is then still empty, as Begin assigns it.
net::awaitable<void> UploadTransfer::Upload(std::string_view key, stdio::UploadValue value) {
  if (!processor_) {
    transfer::ServiceError error(
        Format("TRANSFER [%v] Error in writing stdio-tar format- readStdTarIO Error %v", session_id_,
               "no transfer spec received, no transfer client to write to"),
        std::string(kWispOperation));
    error.HTTPStatusCode(500);
    log::With("transferID", session_id_).Error(Format("-------- Caught Panic Exception -------- %v", error.Error()));
    throw error;
  }
  co_await processor_->Upload(key, value);
}

// `failure` is both input and result. If all files were written but the client exits with status
// 1, it is filled in here, so the caller reports it and closes with 1011 although `completed` is
// true.
net::awaitable<void> UploadTransfer::End(bool completed, std::exception_ptr& failure) {
  if (!processor_) co_return;
  // An upload that did not complete must not reach the child as a stream
  // that ends cleanly. While a file still lacks content, closing the input
  // cuts the stream inside it and the child discards that file; between
  // files the stream is broken with a line that begins no record (the child
  // may still be reading the last file: killed now, it could leave that one
  // partly written).
  if (!completed && files_.remaining == 0 && !processor_->BreakStream()) processor_->Kill();
  vexa::ExitStatus status = co_await processor_->StopAndKill();
  // An earlier failure is kept, since the child's bad exit may only be its consequence.
  if (!failure && completed && !status.Success()) failure = ChildFailure(status);
  metrics::TransferEnded(metrics::Direction::kUpload, completed && !failure,
                         std::chrono::steady_clock::now() - started_);
}

std::exception_ptr UploadTransfer::ChildFailure(const vexa::ExitStatus& status) const {
  // The order matters: a child that exits with 0 but leaves 512 bytes unread reaches the last case
  // and is still a failure.
  std::string how = !status.waited        ? Format("could not be awaited: %v", status.failure)
                    : status.signal != 0    ? Format("was killed by signal %v", status.signal)
                    : status.exit_code != 0 ? Format("exited with status %v", status.exit_code)
                                            : Format("ended without reading %v bytes of its input", status.unread_input);
  transfer::ServiceError error(Format("TRANSFER [%v] vexa process for the upload %v", session_id_, how),
                               std::string(kWispOperation));
  error.HTTPStatusCode(500).Parameters("transferSpec", transfer::ToText(spec_));
  return std::make_exception_ptr(std::move(error));
}

void UploadTransfer::LogFailure(const std::exception_ptr& failure) const {
  auto entry = log::With("transferID", session_id_);
  try {
    // Rethrowing is the way to learn the type held by an exception_ptr.
    std::rethrow_exception(failure);
  } catch (const transfer::ServiceError& e) {
    entry.Error(Format("Caught Panic Exception %v", e.Error()));
  } catch (...) {
    std::string text = transfer::FailureText(failure);
    entry.Error(Format("Caught Panic Exception %v", text));
    entry.Error(Format("Caught Runtime Panic Exception (%v) Stack Trace (%v)", text, StackTraceText()));
  }
}

}  // namespace gw::endpoints
