#include "app/process_id.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "app/fatal.h"
#include "base/format.h"
#include "http/plain_logger.h"

namespace gw::app {

namespace {

// The registered file, kept open (and so locked) until the process ends;
// -1 before registerProcessID and after releaseProcessID.
std::atomic<int> registered_fd{-1};
// Written before registered_fd is published.
pid_t registered_pid = 0;

[[noreturn]] void ExecutablePathFatal(const std::exception& e) {
  PlainFatal(gw::Format(
      "Error in getting the executable path. Program Exit. Cannot Register Process ID to file. Error Message (%v)",
      e.what()));
}

std::string PidFileOrFatal() {
  try {
    return PidFilePath(ExecutablePathDir());
  } catch (const std::exception& e) {
    ExecutablePathFatal(e);
  }
}

[[noreturn]] void RegisterFatal(const std::string& path, const std::string& error) {
  PlainFatal(gw::Format(
      "Error in registering processID to file (%v). Program Exit. Cannot Register Process ID to file. Error "
      "Message (%v)",
      path, error));
}

[[noreturn]] void AlreadyRunning(const std::string& path, pid_t holder) {
  PlainFatal(gw::Format(
      "Error in registering processID to file (%v). Program Exit. Cannot Register Process ID to file. HTTP "
      "Gateway Server already running with PID (%v): it holds the file.",
      path, static_cast<long long>(holder)));
}

[[noreturn]] void SignalFailed(long long pid, std::string_view error) {
  PlainFatal(gw::Format(
      "Error in shutting down HTTP Gateway Server. Fatal Error. Program Shutdown. Signal interupt to PID (%v) "
      "failed. Error Message (%v)",
      pid, error));
}

[[noreturn]] void NotTheGateway(long long pid, const std::string& path, std::string_view reason) {
  PlainFatal(gw::Format(
      "Error in shutting down HTTP Gateway Server. Program Exit. Could not stop HTTP gateway server. Process "
      "(%v) named in PID file (%v) is not signalled: %v",
      pid, path, reason));
}

// The whole file as a write lock. Locks of this kind (not flock) belong to
// the process, so a child never inherits one, and F_GETLK tells others who
// holds it without taking it.
struct flock WholeFile() {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

}  // namespace

std::string PidFilePath(const std::string& executable_dir) {
  return (std::filesystem::path(executable_dir + "/config/http-gateway.pid")).lexically_normal().string();
}

std::string ExecutablePathDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "readlink /proc/self/exe");
  return exe.parent_path().string();
}

long long ParsePid(const std::string& content) {
  long long value = 0;
  const char* begin = content.data();
  const char* end = begin + content.size();
  const char* digits = begin;
  if (digits != end && (*digits == '+' || *digits == '-')) ++digits;
  if (digits == end) throw std::invalid_argument("invalid syntax");
  for (const char* p = digits; p != end; ++p) {
    if (*p < '0' || *p > '9') throw std::invalid_argument("invalid syntax");
  }
  // from_chars takes no '+'.
  auto [p, ec] = std::from_chars(*begin == '+' ? begin + 1 : begin, end, value);
  if (ec == std::errc::result_out_of_range) throw std::out_of_range("value out of range");
  if (ec != std::errc() || p != end) throw std::invalid_argument("invalid syntax");
  return value;
}

pid_t LockHolder(int fd) {
  struct flock query = WholeFile();
  if (::fcntl(fd, F_GETLK, &query) != 0) throw std::system_error(errno, std::generic_category(), "fcntl F_GETLK");
  return query.l_type == F_UNLCK ? -1 : query.l_pid;
}

std::string ProcessExecutable(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(static_cast<long long>(pid)) + "/exe";
  std::error_code ec;
  std::string path = std::filesystem::read_symlink(link, ec).string();
  if (ec) throw std::system_error(ec, "readlink " + link);
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

void refuseWhileRunning() {
  std::string path;
  try {
    path = PidFilePath(ExecutablePathDir());
  } catch (const std::exception&) {
    return;  // registerProcessID reports it
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // no file yet, or not readable: registerProcessID decides
  pid_t holder = -1;
  try {
    holder = LockHolder(fd);
  } catch (const std::system_error&) {
    // registerProcessID decides.
  }
  ::close(fd);
  if (holder != -1) AlreadyRunning(path, holder);
}

void registerProcessID(pid_t pid) {
  http::PlainLog(gw::Format("HTTP Gateway Server ProcessID (%d)", static_cast<long long>(pid)));
  const std::string path = PidFileOrFatal();
  // Not truncated on opening: the content stays as it is until the lock is
  // held, so a refused start leaves the running gateway's id in place.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) RegisterFatal(path, "open " + path + ": " + std::strerror(errno));
  struct flock lock = WholeFile();
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EACCES) {
      pid_t holder = -1;
      try {
        holder = LockHolder(fd);
      } catch (const std::system_error&) {
        // Named as -1.
      }
      AlreadyRunning(path, holder);
    }
    RegisterFatal(path, "lock " + path + ": " + std::strerror(err));
  }
  registered_pid = pid;
  registered_fd.store(fd);
  // Failures of the truncation and the write are not reported.
  std::string text = std::to_string(static_cast<long long>(pid));
  if (::ftruncate(fd, 0) == 0) {
    ssize_t ignored = ::pwrite(fd, text.data(), text.size(), 0);
    (void)ignored;
  }
}

void releaseProcessID() noexcept {
  const int fd = registered_fd.exchange(-1);
  if (fd < 0) return;
  char own[24];
  auto [own_end, ec] = std::to_chars(own, own + sizeof own, static_cast<long long>(registered_pid));
  const auto own_size = static_cast<std::size_t>(own_end - own);
  char content[sizeof own + 1];
  const ssize_t n = ::pread(fd, content, sizeof content, 0);
  // Only this process's own id is taken away; the descriptor stays open, as
  // closing it would release the lock before the process has ended.
  if (ec == std::errc() && n == static_cast<ssize_t>(own_size) && std::memcmp(content, own, own_size) == 0) {
    int ignored = ::ftruncate(fd, 0);
    (void)ignored;
  }
}

long long getHttpGatewayPID() {
  const std::string path = PidFileOrFatal();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    PlainFatal(gw::Format(
        "Error in reading PID file (%v). Program Exit. Could not stop HTTP gateway server. Error Message (%v)",
        path, "open " + path + ": " + std::strerror(errno)));
  }
  std::ostringstream content;
  content << in.rdbuf();
  std::string data = content.str();
  try {
    return ParsePid(data);
  } catch (const std::exception& e) {
    PlainFatal(gw::Format(
        "Error in converting data  (%v) from PID file (%v). Program Exit. Could not stop HTTP gateway server. "
        "Error Message (%v)",
        data, path, gw::Format("parsing %q: %v", data, e.what())));
  }
}

void stop() {
  const long long pid = getHttpGatewayPID();
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) SignalFailed(pid, "invalid process id");
  // The process as a descriptor: the checks below and the signal concern
  // this one process, even if it ends meanwhile and its id is reused.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) SignalFailed(pid, std::strerror(errno));

  const std::string path = PidFileOrFatal();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) NotTheGateway(pid, path, gw::Format("the PID file cannot be opened: %v", std::strerror(errno)));
  pid_t holder = -1;
  try {
    holder = LockHolder(fd);
  } catch (const std::system_error& e) {
    NotTheGateway(pid, path, gw::Format("the PID file's lock cannot be queried: %v", e.what()));
  }
  ::close(fd);
  if (holder == -1) NotTheGateway(pid, path, "no running HTTP Gateway Server holds the PID file");
  // 0: the holder runs in another pid namespace, so its id here is unknown.
  if (holder != pid) {
    NotTheGateway(pid, path, gw::Format("the PID file is held by process (%v)", static_cast<long long>(holder)));
  }
  std::string theirs, ours;
  try {
    ours = ProcessExecutable(::getpid());
    theirs = ProcessExecutable(static_cast<pid_t>(pid));
  } catch (const std::system_error& e) {
    NotTheGateway(pid, path, gw::Format("its executable cannot be determined: %v", e.what()));
  }
  if (theirs != ours) {
    NotTheGateway(pid, path, gw::Format("it runs %v, not this HTTP Gateway Server (%v)", theirs, ours));
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGINT, nullptr, 0) != 0) SignalFailed(pid, std::strerror(errno));
  ::close(pidfd);
}

}  // namespace gw::app
