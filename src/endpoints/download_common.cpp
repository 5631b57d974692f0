/*
 * Runs one download processor from construction to stop, and turns what went wrong into log lines
 * and a JSON error answer. RunDownload hands a failure back in its outcome instead of throwing it.
 * Its callers pass that failure to ClientLeft first: when it returns true they abort the response,
 * otherwise they log the failure and answer through AnswerDownloadError, which checks whether a
 * status can still be sent. No state is kept between calls.
 */
#include "endpoints/download_common.h"

#include <execinfo.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "api/models.h"
#include "api/protective_headers.h"
#include "endpoints/refusals.h"
#include "web/request.h"
#include "web/response_writer.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "stdio/download_processor.h"

namespace gw::endpoints {

namespace net = boost::asio;

net::awaitable<DownloadOutcome> RunDownload(const transfer::TransferSpec& spec,
                                            http::ResponseWriter& writer, stdio::ProcessorContext context) {
  DownloadOutcome outcome;
  // Declared outside the try so that StopAndKill can still reach the processor after a failure. It
  // stays empty when construction throws, and then there is nothing to stop.
  std::optional<stdio::DownloadProcessor> processor;
  const auto began = std::chrono::steady_clock::now();
  // Set only once Start has returned, so that TransferEnded is not counted for a processor that
  // failed to start, though such a processor is still stopped.
  bool started = false;
  try {
    auto executor = co_await net::this_coro::executor;
    // The only place that fills source_file_list. As it belongs to the outcome, the caller learns
    // which list to delete even when Start or Download throws afterwards.
    processor.emplace(stdio::NewDownloadProcessor(spec, executor, context, outcome.source_file_list));
    processor->Start();
    started = true;
    metrics::TransferStarted(metrics::Direction::kDownload);
    co_await processor->Download(writer);
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  // Outside the handler: a coroutine cannot await inside a catch block.
  if (processor) co_await processor->StopAndKill();
  // The measured time runs from before construction until after the stop. A client that left
  // counts as an unsuccessful end too.
  if (started) {
    metrics::TransferEnded(metrics::Direction::kDownload, !outcome.failure,
                           std::chrono::steady_clock::now() - began);
  }
  co_return outcome;
}

bool ClientLeft(const std::string& transfer_id, const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    // Rethrowing is how the type behind an exception_ptr is found; any other failure is left for
    // the caller to log.
    std::rethrow_exception(failure);
  } catch (const http::ClientGone& e) {
    log::With("transferID", transfer_id)
        .Info(gw::Format("The client left before the download ended; the transfer was stopped (%v)", e.what()));
    return true;
  } catch (...) {
    return false;
  }
}

std::string ErrorBody(std::string_view message_code, int status, std::string_view message) {
  api::ErrorResponse response;
  response.MessageCode = std::string(message_code);
  response.StatusCode = status;
  response.Message = std::string(message);
  return response.MarshalJSON();
}

net::awaitable<void> AnswerDownloadError(http::ResponseWriter& writer, int status,
                                         std::string_view message_code,
                                         std::string_view message) {
  if (writer.head_sent()) {
    writer.Abort();
    co_return;
  }
  // These headers belong to a file answer. A Content-Length kept from one would not match the JSON
  // body.
  writer.headers().Remove("Content-Length");
  writer.headers().Remove("Content-Disposition");
  writer.headers().Remove("Accept-Ranges");
  writer.headers().Remove("X-Frame-Options");
  if (status == 503) SetRetryAfter(writer.headers());
  api::SetNoSniff(writer.headers());
  try {
    co_await writer.Send(status, "application/json", ErrorBody(message_code, status, message));
  } catch (const std::exception& e) {
    // The client has gone; there is nobody left to answer.
    log::Debug(gw::Format("Error answer not delivered: %v", e.what()));
    writer.Abort();
  }
}

net::awaitable<void> AnswerInternalServerError(http::ResponseWriter& writer) {
  co_await AnswerDownloadError(writer, 500, "500", "Internal Server Error");
}

void LogCaughtServiceError(const std::string& transfer_id, const transfer::ServiceError& error) {
  log::With("transferID", transfer_id)
      .Error(gw::Format("Caught ServiceError Panic Exception %v", error));
  transfer::TraceLog(error);
}

transfer::TagRequest MakeTagRequest(const http::Request& request) {
  transfer::TagRequest tags;
  tags.remote = {request.remote.address, request.remote.port};
  tags.local = {request.local.address, request.local.port};
  tags.headers = request.headers.fields();
  return tags;
}

std::string StackTraceText() {
  void* frames[64];
  int count = backtrace(frames, 64);
  // backtrace_symbols returns a single allocated block, so one free releases the array and its
  // strings. It returns null when memory runs out, and the loop then prints the raw frame
  // addresses.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                       &std::free);
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += symbols ? symbols.get()[i] : gw::Format("%v", frames[i]);
  }
  return text + "]";
}

}  // namespace gw::endpoints
