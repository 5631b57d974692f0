#include "stdio/upload_processor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <poll.h>
#include <tuple>

#include "base/broken_pipe.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "transfer/service_error.h"
#include "vexa/command_builder.h"
#include "web/request.h"

namespace gw::stdio {

namespace net = boost::asio;

namespace {

// Writes every byte unless the pipe fails; returns the error and the count
// written. Writes go straight to the non-blocking pipe and wait for room only
// when it is full, so that a child that keeps up costs no event-loop trips.
net::awaitable<std::pair<boost::system::error_code, std::size_t>> WriteFully(
    net::posix::stream_descriptor& pipe, std::string_view bytes) {
  boost::system::error_code ec;
  if (!pipe.non_blocking()) pipe.non_blocking(true, ec);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A full pipe is waited for before writing: the check takes no lock,
    // while a write attempt would spin on the pipe's lock for as long as
    // the child is moving the pipe's contents out.
    pollfd room{pipe.native_handle(), POLLOUT, 0};
    if (::poll(&room, 1, 0) == 0) {
      ec = net::error::would_block;
    } else {
      done += pipe.write_some(net::buffer(bytes.data() + done, bytes.size() - done), ec);
    }
    if (ec == net::error::would_block || ec == net::error::try_again) {
      auto [wait_ec] = co_await pipe.async_wait(net::posix::descriptor_base::wait_write,
                                                net::as_tuple(net::use_awaitable));
      ec = wait_ec;
    }
    if (ec) break;
  }
  co_return std::pair{ec, done};
}

}  // namespace

UploadProcessor::UploadProcessor(vexa::Command command, ProcessorContext context)
    : TransferID(command.TransferID),
      child_(std::move(command), ChildSession::Role::kUpload, context.registry) {}

UploadProcessor NewUploadProcessor(const transfer::TransferSpec& spec,
                                   const net::any_io_executor& executor, ProcessorContext context) {
  base::IgnoreBrokenPipeSignal();
  vexa::CommandBuilder builder = vexa::NewComandBuilder(spec, context.config);
  builder.BuildUploadTransferCmdArgs();
  return UploadProcessor(vexa::PrepareCommand(builder.command(), executor), context);
}

void UploadProcessor::Start() { child_.Start(); }

net::awaitable<void> UploadProcessor::WriteAll(std::string_view bytes) {
  std::size_t total = 0;
  while (total < bytes.size()) {
    std::string_view rest = bytes.substr(total);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (write_) {
      std::tie(ec, n) = co_await write_(rest);
    } else {
      std::tie(ec, n) = co_await WriteFully(child_.command().Writer(), rest);
    }
    if (ec) {
      // Not `throw co_await`: GCC 12 miscompiles a throw of an awaited value.
      transfer::ServiceError failure = co_await WriteFailure(ec, n);
      throw failure;
    }
    total += n;
    metrics::CountBytes(metrics::Direction::kUpload, n);
    if (total < bytes.size()) {
      log::With("transferID", TransferID)
          .Info(Format("Total bytes written (%v) of (%v)", total, bytes.size()));
    }
  }
}

net::awaitable<transfer::ServiceError> UploadProcessor::WriteFailure(boost::system::error_code ec,
                                                                      std::size_t written) {
  // The child's input was closed when it exited: a broken pipe.
  const auto& process = child_.command().execCmd;
  if (process && process->InputClosedByExit()) ec = boost::asio::error::broken_pipe;
  co_await child_.command().Error();
  transfer::ServiceError error(
      "TRANSFER [" + TransferID + "] " +
          Format("Error in writing to vexa process for transfer spec - UploadProcessor-Upload() "
                 "Error : %v ",
                 ec.message()),
      "Internal Error - Execute file transfer");
  error.Parameters("bytesWritten", std::to_string(written)).HTTPStatusCode(500);
  co_return error;
}

net::awaitable<std::optional<std::size_t>> UploadProcessor::Fill(const PipeSource& source) {
  // Tests' own pipe writes, and a child without its input, take the bytes
  // through Upload.
  const auto& process = child_.command().execCmd;
  if (write_ || !process || !process->Writer().is_open()) co_return std::nullopt;
  auto& pipe = process->Writer();
  for (;;) {
    boost::system::error_code ec;
    std::optional<std::size_t> moved;
    try {
      moved = co_await source(pipe.native_handle());
    } catch (const http::PipeRefused& refused) {
      ec = refused.code();
    }
    if (!ec && moved && *moved > 0) metrics::CountBytes(metrics::Direction::kUpload, *moved);
    if (!ec && (!moved || *moved > 0)) co_return moved;
    if (!ec) {
      auto [wait_ec] = co_await pipe.async_wait(net::posix::descriptor_base::wait_write,
                                                net::as_tuple(net::use_awaitable));
      ec = wait_ec;
    }
    if (ec) Rethrow(std::make_exception_ptr(co_await WriteFailure(ec, 0)));
  }
}

net::awaitable<void> UploadProcessor::Upload(std::string_view key, UploadValue value) {
  std::exception_ptr failure;
  try {
    std::string scratch;
    co_await WriteAll(FrameUploadPiece(key, value, scratch));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) Rethrow(failure);
}

void UploadProcessor::Rethrow(const std::exception_ptr& failure) const {
  log::With("transferID", TransferID)
      .Error(Format("-------- Caught Panic Exception -------- %v", transfer::FailureText(failure)));
  child_.RethrowFailure(failure,
                        "TRANSFER [" + TransferID + "] " +
                            Format("Error in writing stdio-tar format- readStdTarIO Error %v",
                                   transfer::FailureText(failure)),
                        "Internal Error - Execute WISP file transfer");
}

bool UploadProcessor::BreakStream() {
  // Shorter than PIPE_BUF, so the pipe takes all of it or nothing.
  constexpr std::string_view kBreak = "Stream abandoned: the upload did not complete\n";
  const auto& process = child_.command().execCmd;
  if (!process || !process->Writer().is_open()) return false;
  auto& pipe = process->Writer();
  boost::system::error_code ec;
  if (!pipe.non_blocking()) pipe.non_blocking(true, ec);
  if (ec) return false;
  const std::size_t n = pipe.write_some(net::buffer(kBreak.data(), kBreak.size()), ec);
  return !ec && n == kBreak.size();
}

net::awaitable<vexa::ExitStatus> UploadProcessor::StopAndKill() {
  return child_.StopAndKill(TransferID);
}

}  // namespace gw::stdio
