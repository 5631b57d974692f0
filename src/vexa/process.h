// The child process of one transfer and the gateway's ends of its three
// pipes: spawning it, draining its output for the log, noticing its exit as
// it happens, reaping it on every path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "vexa/command_line.h"

namespace gw::vexa {

// How a child ended, as Wait reports it.
struct ExitStatus {
  bool waited = false;   // false: waiting itself failed (see failure)
  int exit_code = -1;    // the exit status; -1 when a signal ended the child
  int signal = 0;        // the signal that ended the child, 0 when it exited
  std::string failure;   // why waiting failed, when !waited
  // Bytes the gateway wrote to the child's standard input that the child
  // never read (only with Process::WatchInput, else 0). A child that exits 0
  // without taking its whole input has not stored it: that is no success.
  int64_t unread_input = 0;

  bool Success() const { return waited && exit_code == 0 && unread_input == 0; }
};

struct OutputCollector;  // command.cpp
struct ExitWatch;        // command.cpp

// The child process and the gateway's ends of its pipes. Created by
// PrepareCommand; shared by every copy of the Command. Destroying
// it while the child runs kills the child's process group and reaps it.
// The executor given at construction runs every coroutine of the child
// (its exit watch, its output readers): a strand or a one-thread loop, and
// a running child's Process is destroyed on it (asserted).
class Process {
 public:
  Process(boost::asio::any_io_executor executor, ProcExecDescription description);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Gateway ends of the child's standard input, output and error:
  // non-blocking, for async_write_some / async_read_some on the executor
  // given to PrepareCommand. Closed by StopWriter/StopReader and by Wait.
  boost::asio::posix::stream_descriptor& Writer() { return writer_; }
  boost::asio::posix::stream_descriptor& Reader() { return reader_; }
  boost::asio::posix::stream_descriptor& ErrReader() { return err_reader_; }

  const ProcExecDescription& Description() const { return description_; }
  pid_t Pid() const { return pid_; }
  bool Running() const { return state_ == State::kRunning; }

  // Creates one pipe; throws std::system_error.
  void OpenPipe(int child_fd);
  // Starts the child (own process group, the three pipes as its standard
  // streams, no other descriptor, default signal dispositions); throws
  // std::system_error. The child's pipe ends are closed either way.
  void Spawn();
  // Before Spawn, for a child the gateway writes to: keeps a read end of the
  // child's standard input of the gateway's own, so that once the child has
  // exited the bytes it never read can be counted (ExitStatus::unread_input).
  // The moment the child exits, the gateway's own end of that input
  // (Writer()) is closed as well: a write from then on fails at once rather
  // than block on a full pipe or reach a process that briefly holds a copy
  // of the pipe while it starts, so nothing written goes uncounted.
  void WatchInput();
  // True once the watched child has exited and its input was closed by it.
  bool InputClosedByExit() const;
  // Waits without blocking the thread until the child has ended, reaps it
  // and closes the pipes (a collected stream runs on to its end). Only while
  // Running().
  boost::asio::awaitable<ExitStatus> AwaitExit();
  // Hands the gateway's end of the child's standard output (1) or error (2)
  // to a reader of its own that drains it for the rest of the child's life,
  // keeping the start for the log: a child that writes more than a pipe
  // holds must never block on a stream nobody reads yet. Does nothing before
  // the start and for a stream already collected or closed. Needs the executor to run the
  // caller's coroutines one at a time (a strand or a one-thread loop).
  void Collect(int child_fd);
  // Waits until every collected stream has ended and returns what was kept
  // of them, standard error first; what was returned once is not returned
  // again.
  boost::asio::awaitable<std::string> TakeCollected();
  // SIGKILL to the child's process group (and the child); errno text on failure.
  std::string KillGroup();

  bool reader_stopped = false;  // StopReader has closed Reader once

 private:
  enum class State { kPrepared, kRunning, kWaited };
  void CloseChildEnds();
  void ClosePipes();
  void ReapNow();

  ProcExecDescription description_;
  boost::asio::posix::stream_descriptor writer_;
  boost::asio::posix::stream_descriptor reader_;
  boost::asio::posix::stream_descriptor err_reader_;
  // Notices the child's exit (its pidfd) as soon as it happens, whoever waits.
  std::shared_ptr<ExitWatch> watch_;
  int input_probe_ = -1;  // WatchInput's end until Spawn hands it to watch_
  int child_ends_[3] = {-1, -1, -1};
  State state_ = State::kPrepared;
  pid_t pid_ = -1;
  std::shared_ptr<OutputCollector> collectors_[3];
};

}  // namespace gw::vexa
