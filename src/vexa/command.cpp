#include "vexa/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/assert.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "transfer/service_error.h"
#include "vexa/path_text.h"

namespace gw::vexa {
namespace {

namespace asio = boost::asio;

constexpr const char* kWaitError =
    "Caught Error in waiting for the vexa command to complete and read the exit code  - %v and error "
    "message -  %v. Turn on vexa debug mode in gateway configurations. Refer vexa scp transfer logs for "
    "detailed error message.";
constexpr const char* kUnreadInput = "the transfer client ended without reading %v bytes of its input";
// Larger pipes mean fewer wake-ups per transferred megabyte.
constexpr int kPipeSize = 1 << 20;
// What Error keeps of each stream for the log; the rest is drained unseen.
constexpr size_t kMaxLoggedOutput = 64 * 1024;

// Moves a descriptor to 3 or above, so that the child's dup2 onto 0-2 never
// meets a pipe end that already sits there.
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  if (moved < 0) throw std::system_error(err, std::generic_category(), "pipe");
  return moved;
}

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

struct OutputCollector {
  explicit OutputCollector(asio::posix::stream_descriptor p)
      : pipe(std::move(p)), finished(pipe.get_executor(), asio::steady_timer::time_point::max()) {}

  void Keep(const char* data, size_t n) {
    const size_t keep = std::min(n, kMaxLoggedOutput - std::min(kMaxLoggedOutput, text.size()));
    text.append(data, keep);
    dropped += n - keep;
  }
  void Finish() {
    done = true;
    boost::system::error_code ignored;
    pipe.close(ignored);
    finished.cancel();
  }
  std::string Take() {
    std::string out = std::move(text);
    if (dropped > 0) out += Format("\n[%v more bytes not shown]\n", dropped);
    text.clear();
    dropped = 0;
    return out;
  }

  asio::posix::stream_descriptor pipe;
  asio::steady_timer finished;  // never expires: cancelled when the stream has ended
  std::string text;
  size_t dropped = 0;
  bool done = false;
};

// The child's exit as it happens: the single waiter on its pidfd. The child
// is reaped by AwaitExit (or the Process's destructor), never here.
struct ExitWatch {
  ExitWatch(asio::any_io_executor executor, pid_t child)
      : pidfd(executor), exited(executor, asio::steady_timer::time_point::max()), pid(child) {}
  ~ExitWatch() { CloseProbe(); }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  void CloseProbe() {
    if (probe >= 0) ::close(probe);
    probe = -1;
  }

  asio::posix::stream_descriptor pidfd;
  asio::steady_timer exited;  // never expires: cancelled once the exit is noticed
  pid_t pid;
  // The gateway's end of the child's standard input while the Process lives.
  asio::posix::stream_descriptor* input = nullptr;
  int probe = -1;      // a read end of the child's standard input, or -1
  bool probe_was_set = false;
  int64_t unread = 0;  // what reached the pipe but not the child
  bool done = false;
  boost::system::error_code error;  // the wait on the pidfd failed
};

namespace {

// Whether the child has ended (it stays waitable: WNOWAIT). A child that
// can no longer be waited for has ended too.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

// Waits for the child's exit, then closes the gateway's end of its input at
// once: a write from then on fails at once instead of blocking on a full
// pipe, and nothing can reach a process that briefly holds a copy of the
// pipe while it starts. What the pipe still holds is what the child never
// read. Detached: the watch may outlive the Process.
asio::awaitable<void> WatchExit(std::shared_ptr<ExitWatch> watch) {
  try {
    for (;;) {
      auto [ec] = co_await watch->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec) {
        watch->error = ec;
        break;
      }
      if (HasEnded(watch->pid)) break;
      // Readable before the end can be waited for: look again shortly.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!watch->error) {
      if (watch->input) {
        boost::system::error_code ignored;
        watch->input->close(ignored);
      }
      int unread = 0;
      if (watch->probe >= 0 && ::ioctl(watch->probe, FIONREAD, &unread) == 0) watch->unread = unread;
    }
  } catch (const std::exception& e) {
    watch->error = boost::system::errc::make_error_code(boost::system::errc::io_error);
    log::Error(Format("Error in waiting for the vexa command to end: %v", e.what()));
  }
  watch->CloseProbe();
  watch->done = true;
  watch->exited.cancel();
}

// Reads one output stream of the child to its end, keeping at most
// kMaxLoggedOutput bytes. Detached: the collector may outlive the Process.
asio::awaitable<void> Drain(std::shared_ptr<OutputCollector> collector) {
  try {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await collector->pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      collector->Keep(buf.data(), n);
      if (ec) break;
    }
  } catch (const std::exception& e) {
    // Only the log loses: the stream is closed below, so the child cannot block on it.
    log::Error(Format("Error in reading the output of the vexa command: %v", e.what()));
  }
  collector->Finish();
}

}  // namespace

// --- Process --------------------------------------------------------------

Process::Process(asio::any_io_executor executor, ProcExecDescription description)
    : description_(std::move(description)),
      writer_(executor),
      reader_(executor),
      err_reader_(executor) {}

Process::~Process() {
  if (watch_) watch_->input = nullptr;
  if (state_ == State::kRunning) {
    KillGroup();
    ReapNow();
  }
  CloseChildEnds();
  if (input_probe_ >= 0) ::close(input_probe_);
  // A stream still open (a descendant of the child may hold it) must not
  // outlive the transfer: its reader ends with the close.
  for (auto& collector : collectors_) {
    boost::system::error_code ignored;
    if (collector) collector->pipe.close(ignored);
  }
}

void Process::Collect(int child_fd) {
  // Before the start the gateway still holds the child's ends: no end to wait for.
  if ((child_fd != 1 && child_fd != 2) || state_ == State::kPrepared) return;
  auto& end = child_fd == 1 ? reader_ : err_reader_;
  if (collectors_[child_fd] || !end.is_open()) return;
  auto collector = std::make_shared<OutputCollector>(std::move(end));
  collectors_[child_fd] = collector;
  auto executor = collector->pipe.get_executor();
  asio::co_spawn(executor, Drain(std::move(collector)), asio::detached);
}

asio::awaitable<std::string> Process::TakeCollected() {
  std::string text;
  for (int fd : {2, 1}) {
    std::shared_ptr<OutputCollector> collector = collectors_[fd];
    if (!collector) continue;
    while (!collector->done) {
      boost::system::error_code ec;
      co_await collector->finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    text += collector->Take();
  }
  co_return text;
}

void Process::OpenPipe(int child_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  int read_end = AboveStdio(fds[0]);
  int write_end = -1;
  try {
    write_end = AboveStdio(fds[1]);
  } catch (...) {
    ::close(read_end);
    throw;
  }
  const bool child_reads = child_fd == 0;
  const int mine = child_reads ? write_end : read_end;
  const int theirs = child_reads ? read_end : write_end;
  if (child_fd != 2) (void)::fcntl(mine, F_SETPIPE_SZ, kPipeSize);  // best effort
  ::fcntl(mine, F_SETFL, ::fcntl(mine, F_GETFL) | O_NONBLOCK);
  auto& end = child_fd == 0 ? writer_ : child_fd == 1 ? reader_ : err_reader_;
  if (end.is_open()) end.close();
  end.assign(mine);
  if (child_ends_[child_fd] >= 0) ::close(child_ends_[child_fd]);
  child_ends_[child_fd] = theirs;
}

void Process::WatchInput() {
  if (state_ != State::kPrepared || child_ends_[0] < 0 || input_probe_ >= 0) return;
  // Close-on-exec and never among the child's 0-2: no child ever holds it.
  input_probe_ = ::fcntl(child_ends_[0], F_DUPFD_CLOEXEC, 3);
}

void Process::Spawn() {
  if (state_ != State::kPrepared) throw std::system_error(EALREADY, std::generic_category(), "process already started");
  for (int fd : child_ends_) {
    if (fd < 0) throw std::system_error(EBADF, std::generic_category(), "pipes not prepared");
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd) ::posix_spawn_file_actions_adddup2(&actions, child_ends_[fd], fd);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  ::posix_spawnattr_setsigmask(&attr, &mask);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv, envp;
  for (auto& a : description_.Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : description_.Env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, description_.Path.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  CloseChildEnds();
  const int probe = std::exchange(input_probe_, -1);
  if (rc != 0) {
    if (probe >= 0) ::close(probe);
    throw std::system_error(rc, std::generic_category(), "start " + description_.Path);
  }
  pid_ = pid;
  state_ = State::kRunning;
  // The child is ours until reaped, so its pid cannot be reused meanwhile.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Nothing would notice the exit in time to close the probe.
    if (probe >= 0) ::close(probe);
    return;
  }
  auto executor = writer_.get_executor();
  watch_ = std::make_shared<ExitWatch>(executor, pid);
  watch_->pidfd.assign(pidfd);  // close-on-exec by default
  watch_->probe = probe;
  if (probe >= 0) {
    watch_->input = &writer_;
    watch_->probe_was_set = true;
  }
  asio::co_spawn(executor, WatchExit(watch_), asio::detached);
}

bool Process::InputClosedByExit() const { return watch_ && watch_->done && !watch_->error && watch_->probe_was_set; }

asio::awaitable<ExitStatus> Process::AwaitExit() {
  if (std::shared_ptr<ExitWatch> watch = watch_) {
    while (!watch->done) {
      boost::system::error_code ec;
      co_await watch->exited.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Only the watch cancels its timer, and it is done then: anything
      // else is the awaiting coroutine being cancelled.
      if (ec && !watch->done) throw boost::system::system_error(ec);
    }
    if (watch->error) throw boost::system::system_error(watch->error);
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  const int err = errno;
  state_ = State::kWaited;
  ClosePipes();
  ExitStatus result;
  if (r < 0) {
    result.failure = std::string("wait: ") + std::strerror(err);
    co_return result;
  }
  result.waited = true;
  if (watch_) result.unread_input = watch_->unread;
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  co_return result;
}

std::string Process::KillGroup() {
  if (pid_ <= 0) return "process not started";
  const bool group = ::kill(-pid_, SIGKILL) == 0;
  const int group_err = errno;
  const bool leader = ::kill(pid_, SIGKILL) == 0;
  if (group || leader) return {};
  return std::strerror(group_err);
}

void Process::ReapNow() {
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  state_ = State::kWaited;
  ClosePipes();
}

void Process::CloseChildEnds() {
  for (int& fd : child_ends_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void Process::ClosePipes() {
  boost::system::error_code ignored;
  writer_.close(ignored);
  reader_.close(ignored);
  err_reader_.close(ignored);
  if (watch_) {
    watch_->pidfd.close(ignored);
    watch_->CloseProbe();
  }
}

// --- Command ----------------------------------------------------------------

Command PrepareCommand(CommandLine line, const asio::any_io_executor& executor) {
  ProcExecDescription description = line.getProcExecCommand();
  Command cmd(std::move(line), std::make_shared<Process>(executor, std::move(description)));
  cmd.getWriter();
  cmd.getReader();
  cmd.getErrReader();
  return cmd;
}

void Command::getWriter() {
  try {
    execCmd->OpenPipe(0);
  } catch (const std::exception& e) {
    throw CommandError(*this,
                       Format("Error in building vexa command from transfer spec, Error in initiaing writer, Error %v", e.what()),
                       "GetWriter VEXA command");
  }
}

void Command::getReader() {
  try {
    execCmd->OpenPipe(1);
  } catch (const std::exception& e) {
    throw CommandError(*this,
                       Format("Error in building vexa command from transfer spec, Error in initiaing reader, Error %v", e.what()),
                       "GetReader VEXA command");
  }
}

void Command::getErrReader() {
  try {
    execCmd->OpenPipe(2);
  } catch (const std::exception& e) {
    throw CommandError(
        *this, Format("Error in building vexa command from transfer spec, Error in initiaing err reader, Error %v", e.what()),
        "GetErrReader VEXA command");
  }
}

void Command::Start(Stdout stdout_use) {
  try {
    if (!execCmd) throw std::system_error(EINVAL, std::generic_category(), "process not prepared");
    execCmd->Spawn();
  } catch (const std::exception& e) {
    throw CommandError(*this, Format("Error in starting vexa command for transfer spec vexa.Start()- Error %v", e.what()),
                       "Internal Error - Starts WISP file transfer");
  }
  execCmd->Collect(2);
  if (stdout_use == Stdout::kCollect) execCmd->Collect(1);
  ProcessID = execCmd->Pid();
  log::With("transferID", TransferID).Info(Format("VEXA Process started with ID %v", ProcessID));
}

asio::awaitable<void> Command::Run() {
  constexpr const char* kRunError = "Error in starting vexa command for transfer spec - execCmd.Run() Error %v";
  constexpr const char* kRunOperation = "Internal Error - Run WISP transfer";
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
  std::string text = co_await execCmd->TakeCollected();
  const ExitStatus status = co_await execCmd->AwaitExit();
  if (status.Success()) co_return;
  if (!IsBlankText(text)) log::With("transferID", TransferID).Warn(Format("Message received from VEXA %v", text));
  const std::string how = !status.waited     ? status.failure
                          : status.signal != 0 ? "signal: " + SignalName(status.signal)
                                               : "exit status " + std::to_string(status.exit_code);
  throw CommandError(*this, Format(kRunError, how), kRunOperation);
}

asio::awaitable<ExitStatus> Command::Wait() {
  ExitStatus status;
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

asio::awaitable<void> Command::Error() {
  std::string text;
  if (execCmd) {
    execCmd->Collect(2);
    execCmd->Collect(1);
    text = co_await execCmd->TakeCollected();
  }
  if (IsBlankText(text)) co_return;
  log::With("transferID", TransferID).Warn(Format("Message received from VEXA %v", text));
}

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
  if (!execCmd || !execCmd->Running()) return;
  auto entry = log::With("transferID", TransferID);
  entry.Info(Format("Killing the VEXA Process ID %v ", execCmd->Pid()));
  const std::string failure = execCmd->KillGroup();
  if (!failure.empty()) entry.Error(Format("failed to kill process: Error - %v", failure));
}

// --- TransferSlot -----------------------------------------------------------

TransferSlots::TransferSlots(int64_t limit, int64_t per_client) : limit_(limit), per_client_(per_client) {
  // A bound of 0 would refuse every transfer: start-up derives at least 1.
  GW_ASSERT(limit > 0, "the bound on concurrent transfers must be positive");
}

std::optional<TransferSlot> TransferSlots::TryAcquire() {
  int64_t used = in_use_.load();
  do {
    if (used >= limit_) {
      metrics::CountRefusal("transfer_bound");
      return std::nullopt;
    }
  } while (!in_use_.compare_exchange_weak(used, used + 1));
  return TransferSlot(this);
}

TransferSlots::Grant TransferSlots::TryAcquireFor(std::string_view client) {
  Grant grant;
  // The client's share first: a client at its share is refused for that,
  // whether or not places are left for others.
  if (!per_client_.TryTake(client)) {
    metrics::CountRefusal("client_transfer_bound");
    grant.refusal.emplace(ClientBusyError());
    return grant;
  }
  std::optional<TransferSlot> slot = TryAcquire();
  if (!slot) {
    per_client_.Give(client);
    grant.refusal.emplace(BusyError());
    return grant;
  }
  if (per_client_.bounded()) slot->client_.emplace(client);
  grant.slot.emplace(std::move(*slot));
  return grant;
}

transfer::ServiceError TransferSlots::BusyError() const {
  transfer::ServiceError error(
      Format("all %v places for concurrent transfers are taken", limit_),
      Format("Too many transfers at once: the gateway runs at most %v "
             "(transferconfig.max_concurrent_transfers); try again later",
             limit_));
  error.HTTPStatusCode(503);
  return error;
}

transfer::ServiceError TransferSlots::ClientBusyError() const {
  transfer::ServiceError error(
      Format("the client holds its %v places for concurrent transfers", per_client_.limit()),
      Format("Too many transfers at once from this client: the gateway runs at most %v for one client "
             "address (transferconfig.max_transfers_per_client); try again later",
             per_client_.limit()));
  error.HTTPStatusCode(503);
  return error;
}

TransferSlot::~TransferSlot() {
  if (!owner_) return;
  if (client_) owner_->per_client_.Give(*client_);
  owner_->released_.fetch_add(1);
  const int64_t before = owner_->in_use_.fetch_sub(1);
  GW_ASSERT(before > 0, "a transfer place given back that was never taken");
}

}  // namespace gw::vexa
