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
#include "endpoints/upload_transfer.h"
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

class UploadSession {
 public:
  UploadSession(HandlerContext context, std::unique_ptr<http::WebSocket> ws, const http::Request& request)
      : context_(context), ws_(std::move(ws)), transfer_(context, request) {}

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
    co_await transfer_.End(completed, failure);
    if (failure) {
      transfer_.LogFailure(failure);
      try {
        co_await ws_->WriteText(WsFileUploadErrMessage(failure));
      } catch (const std::exception& e) {
        log::With("transferID", transfer_.session_id()).Debug(Format("Error message not delivered: %v", e.what()));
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
    if (!transfer_.begun()) return nullptr;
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
               transfer_.session_id(), what, transfer_.files().pending.size(), transfer_.spec().Path.size()),
        operation);
    error.HTTPStatusCode(status);
    return std::make_exception_ptr(std::move(error));
  }

  // 1000 only for an upload whose every file was written by a client that
  // succeeded; a browser's close that needs no report is answered with its
  // own code (none: 1000), as the closing handshake expects.
  uint16_t CloseCode(bool succeeded) const {
    if (succeeded) return kCloseNormal;
    if (auto code = ws_->peer_close_code(); code && !transfer_.begun()) {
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
        log::With("transferID", transfer_.session_id())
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
          co_await handleData(parsed, transfer_.spec(), transfer_.files(), transfer_.upload());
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

      if (transfer_.begun() && transfer_.files().pending.empty()) {
        log::With("transferID", transfer_.session_id())
            .Info(Format("All file transfers completed for transfer spec %v",
                         transfer_.spec().DestinationRoot));
        co_return true;
      }
    }
  }

  net::awaitable<void> HandleSpec(const boost::json::value& document) {
    if (transfer_.begun()) {
      throw transfer::ServiceError("Duplicate transfer spec received",
                                   "Invalid Data received - Duplicate transfer spec received")
          .HTTPStatusCode(400);
    }
    co_await transfer_.Begin(document);
  }

  HandlerContext context_;
  std::unique_ptr<http::WebSocket> ws_;
  UploadTransfer transfer_;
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
