/*
 * Runs the transfer client as a child process and reports how it ended. PrepareCommand must come
 * first, as it creates the process object and its three pipes. After that a caller either uses
 * Start, with Wait for the exit, or Run, which does both and throws on failure. Both paths work on
 * the shared `execCmd`, and the methods here tolerate its absence.
 */
#include "vexa/command.h"

#include <cctype>
#include <cstring>
#include <system_error>

#include "base/format.h"
#include "base/trim_space.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "transfer/service_error.h"

namespace gw::vexa {
namespace {

namespace asio = boost::asio;

constexpr const char* kWaitError =
    "Caught Error in waiting for the vexa command to complete and read the exit code  - %v and error "
    "message -  %v. Turn on vexa debug mode in gateway configurations. Refer vexa scp transfer logs for "
    "detailed error message.";
constexpr const char* kUnreadInput = "the transfer client ended without reading %v bytes of its input";
// Lower-cases the first letter of the system's description, so "Killed" is logged as "signal:
// killed".
std::string SignalName(int sig) {
  const char* text = ::strsignal(sig);
  std::string name = text ? text : "signal " + std::to_string(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

transfer::ServiceError CommandError(const Command& cmd, const std::string& message, const char* operation) {
  transfer::ServiceError error(message, operation);
  error.HTTPStatusCode(500).Parameters("vexaCmd", cmd.String());
  return error;
}

}  // namespace

Command PrepareCommand(CommandLine line, const asio::any_io_executor& executor) {
  // Taken before `line` is moved into the command on the next line.
  ProcExecDescription description = line.getProcExecCommand();
  Command cmd(std::move(line), std::make_shared<Process>(executor, std::move(description)));
  // The child's standard input, output and error, as each failure names it.
  struct Pipe {
    const char* end;
    const char* operation;
  };
  static constexpr Pipe kPipes[3] = {{"writer", "GetWriter VEXA command"},
                                     {"reader", "GetReader VEXA command"},
                                     {"err reader", "GetErrReader VEXA command"}};
  // The index is the child's descriptor number, while the names are seen from this side: the
  // child's input is our writer.
  for (int fd = 0; fd < 3; ++fd) {
    try {
      cmd.execCmd->OpenPipe(fd);
    } catch (const std::exception& e) {
      throw CommandError(
          cmd, Format("Error in building vexa command from transfer spec, Error in initiaing %v, Error %v", kPipes[fd].end,
                      e.what()),
          kPipes[fd].operation);
    }
  }
  return cmd;
}

// Failures to start are rethrown as a 500 ServiceError carrying the command line; ProcessID is set
// only after a successful spawn.
void Command::Start(Stdout stdout_use) {
  try {
    if (!execCmd) throw std::system_error(EINVAL, std::generic_category(), "process not prepared");
    execCmd->Spawn();
  } catch (const std::exception& e) {
    throw CommandError(*this, Format("Error in starting vexa command for transfer spec vexa.Start()- Error %v", e.what()),
                       "Internal Error - Starts WISP file transfer");
  }
  execCmd->Collect(2);
  // Unless the caller asks for collection, standard output is left uncollected and can be read
  // through Reader().
  if (stdout_use == Stdout::kCollect) execCmd->Collect(1);
  ProcessID = execCmd->Pid();
  log::With("transferID", TransferID).Info(Format("VEXA Process started with ID %v", ProcessID));
}

asio::awaitable<void> Command::Run() {
  constexpr const char* kRunError = "Error in starting vexa command for transfer spec - execCmd.Run() Error %v";
  constexpr const char* kRunOperation = "Internal Error - Run WISP transfer";
  // The message is carried out of the handler because co_await is not allowed inside a catch
  // block, and Error() has to be awaited before throwing.
  std::string start_failure;
  try {
    if (!execCmd) throw std::system_error(EINVAL, std::generic_category(), "process not prepared");
    execCmd->Spawn();
  } catch (const std::exception& e) {
    start_failure = e.what();
  }
  if (!start_failure.empty()) {
    co_await Error();
    throw CommandError(*this, Format(kRunError, start_failure), kRunOperation);
  }
  ProcessID = execCmd->Pid();
  execCmd->Collect(2);
  execCmd->Collect(1);
  // The output is taken before the exit is awaited. It is logged only when the run failed; after a
  // success it is dropped.
  std::string text = co_await execCmd->TakeCollected();
  const ExitStatus status = co_await execCmd->AwaitExit();
  if (status.Success()) co_return;
  if (!base::IsBlankText(text)) log::With("transferID", TransferID).Warn(Format("Message received from VEXA %v", text));
  const std::string how = !status.waited     ? status.failure
                          : status.signal != 0 ? "signal: " + SignalName(status.signal)
                                               : "exit status " + std::to_string(status.exit_code);
  throw CommandError(*this, Format(kRunError, how), kRunOperation);
}

// Unlike Run, reports a bad exit through the returned status and the log instead of throwing.
asio::awaitable<ExitStatus> Command::Wait() {
  ExitStatus status;
  // No process id means the child never started; an id without a running process means an earlier
  // Wait or Run already took the exit. Neither case suspends, and both are counted as "unknown".
  if (!execCmd || (!execCmd->Running() && execCmd->Pid() <= 0)) {
    status.failure = "process not started";
  } else if (!execCmd->Running()) {
    status.failure = "process already waited for";
  } else {
    status = co_await execCmd->AwaitExit();
  }
  metrics::CountChildExit(!status.waited        ? std::string("unknown")
                          : status.signal != 0 ? std::string("signal")
                                               : std::to_string(status.exit_code));
  auto entry = log::With("transferID", TransferID);
  if (!status.waited) {
    entry.Error(Format(kWaitError, status.failure, "<nil>"));
  } else if (status.signal != 0) {
    entry.Error(Format(kWaitError, -1, "signal: " + SignalName(status.signal)));
  } else if (status.exit_code != 0) {
    entry.Error(Format(kWaitError, status.exit_code, "exit status " + std::to_string(status.exit_code)));
  } else if (status.unread_input > 0) {
    entry.Error(Format(kWaitError, 0, Format(kUnreadInput, status.unread_input)));
  }
  co_return status;
}

// Logs whatever the child wrote to both output streams; blank output is not logged.
asio::awaitable<void> Command::Error() {
  std::string text;
  if (execCmd) {
    execCmd->Collect(2);
    execCmd->Collect(1);
    text = co_await execCmd->TakeCollected();
  }
  if (base::IsBlankText(text)) co_return;
  log::With("transferID", TransferID).Warn(Format("Message received from VEXA %v", text));
}

// A repeated call logs "close: file already closed", whereas StopWriter returns silently when the
// pipe is already closed.
void Command::StopReader() {
  if (!execCmd) return;
  std::string failure;
  if (execCmd->reader_stopped || !execCmd->Reader().is_open()) {
    failure = "close: file already closed";
  } else {
    boost::system::error_code ec;
    execCmd->Reader().close(ec);
    if (ec) failure = ec.message();
  }
  // Set even when the close failed, so the next call takes the already closed branch.
  execCmd->reader_stopped = true;
  if (!failure.empty()) {
    log::With("transferID", TransferID)
        .Error(Format("Error in stoping reader for the vexa command for transfer spec - Error %v", failure));
  }
}

void Command::StopWriter() {
  if (!execCmd || !execCmd->Writer().is_open()) return;
  boost::system::error_code ec;
  execCmd->Writer().close(ec);
  if (ec) {
    log::With("transferID", TransferID)
        .Error(Format("Error in stoping writer for the vexa command for transfer spec - Error %v", ec.message()));
  }
}

void Command::Kill() {
  // Once a process has been waited for, the system may give its id to another one, so nothing is
  // signalled unless the child is still running.
  if (!execCmd || !execCmd->Running()) return;
  auto entry = log::With("transferID", TransferID);
  entry.Info(Format("Killing the VEXA Process ID %v ", execCmd->Pid()));
  // An empty string means success. The exit status is not collected here; that remains the task of
  // Wait or Run.
  const std::string failure = execCmd->KillGroup();
  if (!failure.empty()) entry.Error(Format("failed to kill process: Error - %v", failure));
}

}  // namespace gw::vexa
