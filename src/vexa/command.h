// One run of the transfer client `vexa`: its command line (CommandLine), the
// child process with its three pipes, and the operations the stream
// processors drive it with (start, wait, drain, close, kill). A Command is
// copied by value; the maps, the queue, the process and the pipes are shared
// handles, so every copy drives the same child.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "vexa/command_line.h"
#include "vexa/process.h"

namespace gw::vexa {

// A prepared command: the child (not yet started) and its pipes. Copies
// share them.
struct Command : CommandLine {
  Command() = default;
  Command(CommandLine line, std::shared_ptr<Process> process)
      : CommandLine(std::move(line)), execCmd(std::move(process)) {}

  std::shared_ptr<Process> execCmd;  // set by PrepareCommand

  // The pipes (see Process).
  boost::asio::posix::stream_descriptor& Writer() const { return execCmd->Writer(); }
  boost::asio::posix::stream_descriptor& Reader() const { return execCmd->Reader(); }
  boost::asio::posix::stream_descriptor& ErrReader() const { return execCmd->ErrReader(); }

  // Who reads the child's standard output: the caller (a download's stream)
  // or the command itself, for the log (an upload).
  enum class Stdout { kCallerReads, kCollect };
  // Starts the child and records ProcessID; from then on standard error (and
  // standard output with kCollect) is drained for the log. Throws
  // transfer::ServiceError (500).
  void Start(Stdout stdout_use = Stdout::kCallerReads);
  // Starts the child and waits for it; on a failure logs what the child
  // printed and throws transfer::ServiceError (500).
  boost::asio::awaitable<void> Run();
  // Waits for the child's end (without blocking a thread), closes the three
  // pipes and logs a failure status, a signal or a failed wait. Never throws
  // (unless the awaiting coroutine is cancelled).
  boost::asio::awaitable<ExitStatus> Wait();
  // Drains standard output too unless the caller has closed it, waits until
  // the child has closed both streams and logs what was kept of them
  // (standard error first) as a warning unless it is blank. Never throws.
  boost::asio::awaitable<void> Error();
  // Close the gateway's end of standard output / input. A second StopReader
  // logs an error; a second StopWriter does nothing. Never throw.
  void StopReader();
  void StopWriter();
  // SIGKILL to the child's process group, only between Start and Wait.
  void Kill();
};

// Prepares the child of `line` (description, three pipes whose gateway ends
// run on `executor`). Throws transfer::ServiceError (500) when a pipe cannot
// be made.
Command PrepareCommand(CommandLine line, const boost::asio::any_io_executor& executor);

}  // namespace gw::vexa
