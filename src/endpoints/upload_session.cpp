#include "endpoints/upload_session.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "api/cors.h"
#include "config/configuration.h"
#include "endpoints/download_common.h"
#include "endpoints/upload_messages.h"
#include "endpoints/client_shares.h"
#include "web/request.h"
#include "web/response_writer.h"
#include "web/websocket.h"
#include "base/format.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "stdio/upload_processor.h"
#include "transfer/service_error.h"
#include "transfer/tags.h"
#include "transfer/uuid.h"
#include "vexa/command.h"

namespace gw::endpoints {

namespace net = boost::asio;

namespace {

constexpr std::string_view kEndUpload = "end upload";
constexpr std::string_view kWispOperation = "Internal Error - Execute WISP file transfer";

constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseNoCode = 1005;  // a close frame without a code
constexpr uint16_t kCloseInternalError = 1011;

constexpr const char* kClosedEarly =
    "Upload incomplete - The browser closed the connection before every file was complete";
constexpr const char* kSilentTooLong =
    "Upload incomplete - No message from the browser within the inbound data timeout";

void LogUpgradeError(std::string_view error) {
  log::Error(Format("Error in upgrading http request to websocket connection, error message (%v)",
                    error));
}

bool OriginAdmitted(const http::Request& request, const api::Cors& cors) {
  auto origin = request.headers.Get("Origin");
  // Non-browser clients send no Origin; they are not subject to it.
  if (!origin) return true;
  return cors.OriginAllowed(*origin);
}

class UploadSession {
 public:
  UploadSession(HandlerContext context, std::unique_ptr<http::WebSocket> ws, const http::Request& request)
      : context_(context),
        ws_(std::move(ws)),
        tag_request_(MakeTagRequest(request)),
        client_(ClientOf(request)) {}
  // upload_ refers to this session.
  UploadSession(const UploadSession&) = delete;
  UploadSession& operator=(const UploadSession&) = delete;

  net::awaitable<void> Run() {
    std::exception_ptr failure;
    bool completed = false;
    try {
      completed = co_await Loop();
      if (!completed) failure = Abandoned();
    } catch (...) {
      failure = std::current_exception();
    }

    // Exit steps: the child first (its input closed, which completes the
    // stream, then awaited), then the report, then the close handshake.
    if (processor_) {
      // An upload that did not complete must not reach the child as a
      // stream that ends cleanly. While a file still lacks content, closing
      // the input cuts the stream inside it and the child discards that
      // file; between files the stream is broken with a line that begins
      // no record (the child may still be reading the last file: killed
      // now, it could leave that one partly written).
      if (!completed && files_.remaining == 0 && !processor_->BreakStream()) processor_->Kill();
      vexa::ExitStatus status = co_await processor_->StopAndKill();
      if (!failure && completed && !status.Success()) failure = ChildFailure(status);
      metrics::TransferEnded(metrics::Direction::kUpload, completed && !failure,
                             std::chrono::steady_clock::now() - started_);
    }
    if (failure) {
      LogFailure(failure);
      try {
        co_await ws_->WriteText(WsFileUploadErrMessage(failure));
      } catch (const std::exception& e) {
        log::With("transferID", session_id_).Debug(Format("Error message not delivered: %v", e.what()));
      }
    }
    co_await ws_->Close(CloseCode(completed && !failure));
  }

 private:
  // The failure of a session whose reads ended before every file was
  // complete: a browser that closed or stayed silent has abandoned the
  // upload, and learns so. Nothing when no spec had arrived (no upload had
  // begun) or when the connection is gone (no one to tell).
  std::exception_ptr Abandoned() const {
    if (!spec_received_) return nullptr;
    std::string what;
    const char* operation = nullptr;
    int64_t status = 400;
    if (auto code = ws_->peer_close_code()) {
      what = Format("the browser closed the connection (close code %v)", *code);
      operation = kClosedEarly;
    } else if (ws_->read_timed_out()) {
      what = Format("the browser sent no message within %v s",
                    context_.config.ServerConfig.InboundDataTimeout);
      operation = kSilentTooLong;
      status = 408;
    } else {
      return nullptr;
    }
    transfer::ServiceError error(
        Format("TRANSFER [%v] Upload incomplete: %v while %v of %v files lacked slices",
               session_id_, what, files_.pending.size(), spec_.Path.size()),
        operation);
    error.HTTPStatusCode(status);
    return std::make_exception_ptr(std::move(error));
  }

  // 1000 only for an upload whose every file was written by a client that
  // succeeded; a browser's close that needs no report is answered with its
  // own code (none: 1000), as the closing handshake expects.
  uint16_t CloseCode(bool succeeded) const {
    if (succeeded) return kCloseNormal;
    if (auto code = ws_->peer_close_code(); code && !spec_received_) {
      return *code == kCloseNoCode ? kCloseNormal : *code;
    }
    return kCloseInternalError;
  }

  // Reads and handles messages until the upload completes (true) or a read
  // fails (false). Throws the failure that ends the session otherwise.
  net::awaitable<bool> Loop() {
    const std::chrono::seconds timeout(context_.config.ServerConfig.InboundDataTimeout);
    for (;;) {
      http::WebSocketMessage message;
      std::optional<std::string> read_error;
      try {
        message = co_await ws_->Read(timeout);
      } catch (const boost::system::system_error& e) {
        read_error = e.code().message();
      } catch (const std::exception& e) {
        read_error = e.what();
      }
      if (read_error) {
        // Every failed read reports the message type -1.
        log::With("transferID", session_id_)
            .Error(Format("Error in reading message from connection. Message Type %d and Error: %v",
                          -1, *read_error));
        co_return false;
      }

      // The message's text moves on with it: a slice's data is decoded where
      // it arrived.
      UploadMessage parsed = ParseUploadMessage(std::move(message.data));
      switch (parsed.kind) {
        case UploadMessageKind::kTransferSpec:
          co_await HandleSpec(parsed.document);
          break;
        case UploadMessageKind::kSliceUpload:
          co_await handleData(parsed, spec_, files_, upload_);
          break;
        case UploadMessageKind::kOther:
          throw transfer::ServiceError(
              "Invalid Data received. Expected Transfer Spec or Slice Upload",
              "Invalid Data received - Expected Transfer Spec or Slice Upload")
              .HTTPStatusCode(400);
      }
      ws_->Recycle(std::move(parsed.text));

      try {
        co_await ws_->WriteText(kEndUpload);
      } catch (const std::exception&) {
        // A browser that has gone shows up at the next read.
      }

      if (spec_received_ && files_.pending.empty()) {
        log::With("transferID", session_id_)
            .Info(Format("All file transfers completed for transfer spec %v",
                         spec_.DestinationRoot));
        co_return true;
      }
    }
  }

  net::awaitable<void> HandleSpec(const boost::json::value& document) {
    if (spec_received_) {
      throw transfer::ServiceError("Duplicate transfer spec received",
                                   "Invalid Data received - Duplicate transfer spec received")
          .HTTPStatusCode(400);
    }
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
    files_ = initfileSrcDestnMap(spec);
    spec_ = std::move(spec);

    vexa::TransferSlots::Grant grant = context_.slots.TryAcquireFor(client_);
    if (!grant.slot) throw *grant.refusal;
    slot_.emplace(std::move(*grant.slot));
    auto executor = co_await net::this_coro::executor;
    processor_.emplace(stdio::NewUploadProcessor(spec_, executor, context_.processors()));
    processor_->Start();
    started_ = std::chrono::steady_clock::now();
    metrics::TransferStarted(metrics::Direction::kUpload);

    session_id_ = transfer::NewUUID();
    log::With("transferID", session_id_).Info(Format("Initiating Transfer ID (%v)", session_id_));
    processor_->TransferID = session_id_;

    if (context_.config.VexaConfig.SendStdioTarTotalBytesAndFiles) {
      co_await handleTotalFileTranferHeader(spec_, upload_);
    }
    spec_received_ = true;
  }

  // Writes one stream piece into the child. Before the spec there is no
  // child: that is a fault of the writing side, reported as such.
  net::awaitable<void> Upload(std::string_view key, stdio::UploadValue value) {
    if (!processor_) {
      transfer::ServiceError error(
          Format("TRANSFER [%v] Error in writing stdio-tar format- readStdTarIO Error %v",
                 session_id_, "no transfer spec received, no transfer client to write to"),
          std::string(kWispOperation));
      error.HTTPStatusCode(500);
      log::With("transferID", session_id_)
          .Error(Format("-------- Caught Panic Exception -------- %v", error.Error()));
      throw error;
    }
    co_await processor_->Upload(key, value);
  }

  std::exception_ptr ChildFailure(const vexa::ExitStatus& status) const {
    std::string how = !status.waited      ? Format("could not be awaited: %v", status.failure)
                      : status.signal != 0 ? Format("was killed by signal %v", status.signal)
                      : status.exit_code != 0
                          ? Format("exited with status %v", status.exit_code)
                          : Format("ended without reading %v bytes of its input", status.unread_input);
    transfer::ServiceError error(
        Format("TRANSFER [%v] vexa process for the upload %v", session_id_, how),
        std::string(kWispOperation));
    error.HTTPStatusCode(500).Parameters("transferSpec", transfer::ToText(spec_));
    return std::make_exception_ptr(std::move(error));
  }

  void LogFailure(const std::exception_ptr& failure) const {
    auto entry = log::With("transferID", session_id_);
    try {
      std::rethrow_exception(failure);
    } catch (const transfer::ServiceError& e) {
      entry.Error(Format("Caught Panic Exception %v", e.Error()));
    } catch (...) {
      std::string text = FailureText(failure);
      entry.Error(Format("Caught Panic Exception %v", text));
      entry.Error(
          Format("Caught Runtime Panic Exception (%v) Stack Trace (%v)", text, StackTraceText()));
    }
  }

  HandlerContext context_;
  std::unique_ptr<http::WebSocket> ws_;
  transfer::TagRequest tag_request_;
  std::string client_;  // the client's address, for its share of the transfers
  std::string session_id_;  // empty until the spec arrives
  transfer::TransferSpec spec_;
  FileSrcDestnMap files_;
  // Declared before the processor: given back only after its child is gone.
  std::optional<vexa::TransferSlot> slot_;
  std::optional<stdio::UploadProcessor> processor_;
  std::chrono::steady_clock::time_point started_;
  bool spec_received_ = false;
  const UploadWriter upload_ = [this](std::string_view key, stdio::UploadValue value) {
    return Upload(key, value);
  };
};

}  // namespace

net::awaitable<void> WsFileUploadWithTransferSpecHandler(HandlerContext context,
                                                         const api::PostFileWithTransferFileSpecParams&,
                                                         http::Request& request,
                                                         http::ResponseWriter& writer) {
  int refusal = 0;
  if (!OriginAdmitted(request, context.cors.Current())) {
    LogUpgradeError("websocket: request origin not allowed by serverconfig.cors");
    refusal = 403;
  } else if (request.upgrader == nullptr || !request.upgrader->IsUpgrade()) {
    LogUpgradeError(
        "websocket: the client is not using the websocket protocol: 'upgrade' token not found "
        "in 'Connection' header");
    refusal = 400;
  }
  if (refusal != 0) {
    try {
      writer.headers().Set("Sec-Websocket-Version", "13");
      co_await writer.Send(refusal, "text/plain; charset=utf-8",
                           refusal == 403 ? "Forbidden\n" : "Bad Request\n");
    } catch (const std::exception&) {
      writer.Abort();
    }
    co_return;
  }

  std::unique_ptr<http::WebSocket> ws;
  std::string upgrade_error;
  try {
    ws = co_await request.upgrader->Accept();
  } catch (const boost::system::system_error& e) {
    upgrade_error = e.code().message();
  } catch (const std::exception& e) {
    upgrade_error = e.what();
  }
  if (!ws) {
    // The handshake has answered the request itself (or the peer is gone).
    LogUpgradeError(upgrade_error);
    co_return;
  }

  try {
    UploadSession session(context, std::move(ws), request);
    co_await session.Run();
  } catch (const std::exception& e) {
    log::Error(Format("Upload session ended by an unexpected failure: %v", e.what()));
  }
}

}  // namespace gw::endpoints
