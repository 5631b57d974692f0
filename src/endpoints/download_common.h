// What the two download endpoints share: running one download processor with
// its stop on every way out, the JSON error answers they send while nothing
// has been sent yet, and the small pieces of request and failure text their
// log lines need.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "stdio/processor_context.h"
#include "transfer/service_error.h"
#include "transfer/tags.h"
#include "transfer/transfer_spec.h"

namespace gw::http {
struct Request;
class ResponseWriter;
}  // namespace gw::http

namespace gw::endpoints {

// How one run of a download processor ended.
struct DownloadOutcome {
  // The failure that left the run (building, starting or streaming), if any.
  std::exception_ptr failure;
  // The source file list the run's command created, empty when none.
  std::string source_file_list;
};

// Makes a download processor for `spec`, starts it and streams its output
// into `writer`; the processor's StopAndKill runs on every way out once it
// exists (before this returns), so the child is gone and its pipes closed
// when the outcome arrives. Never throws: every failure is in the outcome.
boost::asio::awaitable<DownloadOutcome> RunDownload(const transfer::TransferSpec& spec,
                                                    http::ResponseWriter& writer, stdio::ProcessorContext context);

// Whether `failure` is the client's departure (http::ClientGone): the
// transfer has been stopped, nobody is left to answer and the request is not
// at fault. Logs the departure (with "transferID") when it is.
bool ClientLeft(const std::string& transfer_id, const std::exception_ptr& failure);

// The compact ErrorResponse body {"_messageCode_":..,"_statusCode_":..,"message":..}
// without a trailing line end.
std::string ErrorBody(std::string_view message_code, int status, std::string_view message);

// Answers `status` with Content-Type "application/json" and ErrorBody, when
// nothing has been sent yet. Once the head is out the status cannot change,
// so the response is aborted instead (the client sees a broken transfer, never
// a complete one). A 503 (a bound or the spec store refused the download)
// carries Retry-After. A client that has gone away is no failure. Never
// throws.
boost::asio::awaitable<void> AnswerDownloadError(http::ResponseWriter& writer, int status,
                                                 std::string_view message_code,
                                                 std::string_view message);

// The answer for a fault that is not a ServiceError:
// 500 {"_messageCode_":"500","_statusCode_":500,"message":"Internal Server Error"}.
boost::asio::awaitable<void> AnswerInternalServerError(http::ResponseWriter& writer);

// Logs a ServiceError that left a download ("Caught ServiceError Panic
// Exception %v" with "transferID") and writes it to the trace log.
void LogCaughtServiceError(const std::string& transfer_id, const transfer::ServiceError& error);

// What the tag builder needs of the request: both ends of the connection and
// the header fields.
transfer::TagRequest MakeTagRequest(const http::Request& request);

// The calling thread's stack as a list of lines, in its default text form
// ("[frame frame ...]").
std::string StackTraceText();

}  // namespace gw::endpoints
