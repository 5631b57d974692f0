#include "vexa/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/assert.h"
#include "base/format.h"
#include "log/logger.h"

namespace gw::vexa {
namespace {

namespace asio = boost::asio;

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

// Whether the caller runs inside `executor` (on its strand, or on a thread
// of its loop); true for an executor of a kind not known here.
bool RunningIn(const asio::any_io_executor& executor) {
  using Loop = asio::io_context::executor_type;
  if (const auto* strand = executor.target<asio::strand<Loop>>()) return strand->running_in_this_thread();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->running_in_this_thread();
  }
  if (const auto* loop = executor.target<Loop>()) return loop->running_in_this_thread();
  return true;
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
  // The gateway's end of the child's standard input while the Process lives:
  // a raw pointer into the Process, set by Spawn before WatchExit is posted,
  // read by WatchExit and cleared by ~Process, both on the executor the
  // pipes were made with (the transfer's strand), so never at the same time.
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
        GW_ASSERT(RunningIn(watch->input->get_executor()), "the child's input closed off its strand");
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

Process::Process(asio::any_io_executor executor, ProcExecDescription description)
    : description_(std::move(description)),
      writer_(executor),
      reader_(executor),
      err_reader_(executor) {}

Process::~Process() {
  if (watch_ && watch_->input) {
    // WatchExit still reads the pointer until it is done.
    GW_ASSERT(watch_->done || RunningIn(writer_.get_executor()), "a running child's Process destroyed off its strand");
    watch_->input = nullptr;
  }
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
    // Set before WatchExit is posted, so it is seen there.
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

}  // namespace gw::vexa
