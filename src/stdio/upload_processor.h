// One upload transfer: the transfer client's child is built and started for
// a transfer spec and the stdio-tar stream is written into its standard
// input one piece at a time, as the WebSocket session receives the data.
// Every write awaits the pipe, so a slow child slows the session (no queue;
// memory bounded by one slice).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "stdio/child_session.h"
#include "stdio/processor_context.h"
#include "transfer/service_error.h"
#include "transfer/transfer_spec.h"
#include "vexa/command.h"
#include "wire/stdio_tar.h"

namespace gw::stdio {

class UploadProcessor {
 public:
  UploadProcessor(vexa::Command command, ProcessorContext context);

  // The id of this processor's log lines and messages: the command's
  // transfer id until the session sets its own.
  std::string TransferID;

  const vexa::Command& command() const { return child_.command(); }

  // Registers the command's message queue with the management server, then
  // starts the child. Throws transfer::ServiceError when it cannot start.
  void Start();

  // Writes one piece of the stream (see FrameUploadPiece) into the child's
  // standard input, returning when the child's pipe has taken every byte.
  // Throws transfer::ServiceError carrying "vexaCommand" and "transferSpec":
  // status 500 with "bytesWritten" when the child no longer takes data (its
  // remaining output is logged first), status 500 for a "data" value that
  // is not bytes. Closes nothing.
  boost::asio::awaitable<void> Upload(std::string_view key, UploadValue value);

  // Fills the child's standard input from `source`, which moves bytes of a
  // "data" piece straight into the pipe it is given (a request body that
  // splices them: http::BodyReader::MoveToPipe) and returns how many, 0
  // when the pipe had no room, nothing when it cannot move any now. Waits
  // while the pipe is full. Returns nothing (then Upload the bytes) or the
  // count moved; a failed pipe throws as Upload does, what `source` throws
  // passes through.
  using PipeSource = std::function<boost::asio::awaitable<std::optional<std::size_t>>(int pipe_fd)>;
  boost::asio::awaitable<std::optional<std::size_t>> Fill(const PipeSource& source);

  // For an upload that did not complete, at a record boundary: writes a
  // line that can begin no record, so that the child fails there rather
  // than take the closed input for the end of a complete stream. It keeps
  // the files it has read whole and fails without opening another (a child
  // killed instead might still be reading the last one, and leave it
  // partly written). The line is written only if the pipe takes it at once;
  // false when it did not (then only a kill stops the child). Never throws.
  bool BreakStream();

  // Removes the registration, closes the queue, closes the child's input
  // (which completes the stream), logs what the child left on its streams,
  // waits for its end and kills it if still running. Returns how the child
  // ended (the session reports a failed child). Never throws.
  boost::asio::awaitable<vexa::ExitStatus> StopAndKill();

  boost::asio::awaitable<void> Run() { return child_.command().Run(); }
  boost::asio::awaitable<vexa::ExitStatus> Wait() { return child_.command().Wait(); }
  void StopUpload() { child_.command().StopWriter(); }
  void Kill() { child_.Kill(); }
  boost::asio::awaitable<void> UploadError() { return child_.command().Error(); }

  // How bytes reach the child's input: one write that returns the error, if
  // any, and the count it took. Unset (the default), each piece is written
  // whole to the child's standard input; tests set it to produce short writes.
  using PipeWrite = std::function<boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>(
      std::string_view)>;
  void SetPipeWrite(PipeWrite write) { write_ = std::move(write); }

 private:
  boost::asio::awaitable<void> WriteAll(std::string_view bytes);
  // The failure of a write that took `written` bytes, once the child's
  // output was logged.
  boost::asio::awaitable<transfer::ServiceError> WriteFailure(boost::system::error_code ec, std::size_t written);
  // Logs a write's failure and throws it as a ServiceError that carries the
  // command and the spec.
  [[noreturn]] void Rethrow(const std::exception_ptr& failure) const;

  ChildSession child_;
  PipeWrite write_;
};

// Builds the upload command for `spec` (its pipes on `executor`) and makes
// its processor. The builder's transfer::ServiceError passes through.
UploadProcessor NewUploadProcessor(const transfer::TransferSpec& spec,
                                   const boost::asio::any_io_executor& executor, ProcessorContext context);

}  // namespace gw::stdio
