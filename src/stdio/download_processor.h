// One download transfer: the transfer client's child is built and started
// for a transfer spec, its standard output is read as a stdio-tar stream and
// turned into an HTTP response body, either the raw bytes of one file or one
// ZIP archive built on the fly. Runs on the request's coroutine (large ZIP
// entries are deflated in blocks on the shared deflate workers); memory is
// bounded (one read buffer, the deflate state, at most four blocks of a large
// entry) whatever the file sizes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "stdio/child_session.h"
#include "stdio/download_naming.h"
#include "stdio/processor_context.h"
#include "transfer/transfer_spec.h"
#include "vexa/command.h"

namespace gw::http {
class ResponseWriter;
}

namespace gw::stdio {

class DownloadProcessor {
 public:
  DownloadProcessor(vexa::Command command, ProcessorContext context);

  // The transfer id (the command's).
  std::string TransferID;

  const vexa::Command& command() const { return child_.command(); }

  // Registers the command's message queue with the management server, then
  // starts the child and closes its standard input. Throws
  // transfer::ServiceError when the child cannot start.
  void Start();

  // Streams the child's output into `writer`: status 200 and the response
  // head once the first record's header has been read, then the body. The
  // response is finished only when the stream ended cleanly and the child
  // exited with status 0 (then the child has already been waited for); any
  // failure after the head was sent aborts the response, so a broken
  // download never looks complete. Throws http::ClientGone, with the text of
  // what failed, when the client went away (the child is stopped at once),
  // else transfer::ServiceError
  // carrying "vexaCommand" and "transferSpec" on every failure; a stream
  // without any record is the status 400 failure and leaves the response
  // untouched.
  boost::asio::awaitable<void> Download(http::ResponseWriter& writer);

  // Removes the registration, closes the queue, then closes the child's
  // output, logs what the child left on its streams, waits for it and kills
  // it if still running (the middle three only when Download has not already
  // done them). Returns how the child ended. Never throws.
  boost::asio::awaitable<vexa::ExitStatus> StopAndKill();

  // Reads the first two bytes of the child's output (they are lost to a later
  // Download) and returns the read error's text, empty when there is none
  // ("EOF" when the output ends before two bytes).
  boost::asio::awaitable<std::string> Validate();

  boost::asio::awaitable<vexa::ExitStatus> Wait() { return child_.command().Wait(); }
  void StopDownload() { child_.command().StopReader(); }
  void Kill() { child_.Kill(); }
  boost::asio::awaitable<void> DownloadError() { return child_.command().Error(); }

 private:
  class Stream;

  ChildSession child_;
  ProcessorContext context_;
};

// Builds the download command for `spec` (its pipes on `executor`) and makes
// its processor. The builder's transfer::ServiceError passes through. The
// source file list the command names (empty when none) is stored in
// `source_file_list` before the child is prepared, so that the caller knows
// (and removes) it even when preparing fails.
DownloadProcessor NewDownloadProcessor(const transfer::TransferSpec& spec,
                                       const boost::asio::any_io_executor& executor, ProcessorContext context,
                                       std::string& source_file_list);

}  // namespace gw::stdio
