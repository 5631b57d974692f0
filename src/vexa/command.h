// One run of the transfer client `vexa`: its command line (CommandLine), the
// child process with its three pipes, and the operations the stream
// processors drive it with (start, wait, drain, close, kill). A Command is
// copied by value; the maps, the queue, the process and the pipes are shared
// handles, so every copy drives the same child.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/client_counts.h"
#include "transfer/service_error.h"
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

class TransferSlots;

// One of the places of a TransferSlots pool. Taken before a child is started
// and held by the transfer until its child has been reaped, so that the count
// covers every child alive; the place is given back when the slot is
// destroyed.
class TransferSlot {
 public:
  TransferSlot(TransferSlot&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), client_(std::move(other.client_)) {}
  TransferSlot& operator=(TransferSlot&&) = delete;
  ~TransferSlot();

 private:
  friend class TransferSlots;
  explicit TransferSlot(TransferSlots* owner) : owner_(owner) {}
  TransferSlots* owner_;
  std::optional<std::string> client_;  // counted in the owner's per-client share
};

// The places for transfer children that may run at once
// (config::MaxConcurrentTransfers), and optionally the share of them one
// client address may hold (config::ClientShareConfig). Must outlive every
// slot it hands out.
class TransferSlots {
 public:
  // `per_client` 0: no share per client.
  explicit TransferSlots(int64_t limit, int64_t per_client = 0);
  TransferSlots(const TransferSlots&) = delete;
  TransferSlots& operator=(const TransferSlots&) = delete;

  // A place, or nothing when every place is taken: then the caller refuses
  // its transfer (BusyError), and the refusal is counted here for the
  // operators' metrics (reason transfer_bound), whichever endpoint asked.
  std::optional<TransferSlot> TryAcquire();
  // A place for a transfer of `client` (the client's address), or the
  // failure that refuses it: the client holds its share already
  // (ClientBusyError, counted as client_transfer_bound) or every place is
  // taken (BusyError, counted as transfer_bound).
  struct Grant {
    std::optional<TransferSlot> slot;
    std::optional<transfer::ServiceError> refusal;  // set when there is no slot
  };
  Grant TryAcquireFor(std::string_view client);
  // The failure of a transfer that found no place: status 503, the bound
  // and its key in the message.
  transfer::ServiceError BusyError() const;
  // The failure of a transfer of a client that holds its share: status
  // 503, the share and its key in the message.
  transfer::ServiceError ClientBusyError() const;
  // Places held now, and the bound.
  int64_t InUse() const { return in_use_.load(); }
  int64_t Limit() const { return limit_; }
  // Places given back since the start.
  uint64_t Released() const { return released_.load(); }

 private:
  friend class TransferSlot;
  const int64_t limit_;
  base::ClientCounts per_client_;
  std::atomic<int64_t> in_use_{0};
  std::atomic<uint64_t> released_{0};
};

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

  // Create the pipes of a prepared command; throw transfer::ServiceError (500).
  void getWriter();
  void getReader();
  void getErrReader();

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
