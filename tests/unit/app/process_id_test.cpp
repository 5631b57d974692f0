// The process-id file's path, the strict conversion of its content, how a
// lock holder and a process's executable are found, and the plain line
// logger's prefix.
#include "app/process_id.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "http/plain_logger.h"

namespace gw::app {
namespace {

TEST(ProcessId, ContentConvertsOnlyWhenItIsExactlyAnInteger) {
  struct Case {
    std::string content;
    std::optional<long long> value;
  };
  const std::vector<Case> cases = {
      {"1234", 1234},   {"+7", 7},       {"-3", -3},         {"0", 0},
      {"1234\n", {}},   {" 1234", {}},   {"", {}},           {"12a", {}},
      {"+", {}},        {"0x10", {}},    {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("content: [" + c.content + "]");
    if (c.value) {
      EXPECT_EQ(ParsePid(c.content), *c.value);
    } else {
      EXPECT_ANY_THROW(ParsePid(c.content));
    }
  }
}

TEST(ProcessId, PathIsNormalisedUnderTheConfigDirectory) {
  EXPECT_EQ(PidFilePath("/opt/gw"), "/opt/gw/config/http-gateway.pid");
  EXPECT_EQ(PidFilePath("/opt//gw/./bin/.."), "/opt/gw/config/http-gateway.pid");
}

// A child process that runs `body` and then waits to be killed (-1 when
// `body` fails, by leaving the child); the caller reaps it.
pid_t ChildThatWaits(const std::function<void()>& body) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    char ready = 1;
    if (::write(ends[1], &ready, 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  ::close(ends[1]);
  char ready = 0;
  const bool started = ::read(ends[0], &ready, 1) == 1;
  ::close(ends[0]);
  return started ? pid : -1;
}

TEST(ProcessId, TheLockHolderIsFoundWithoutTakingTheLock) {
  char path[] = "/tmp/gw-pid-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(LockHolder(fd), -1);

  const pid_t holder = ChildThatWaits([&] {
    const int own = ::open(path, O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (own < 0 || ::fcntl(own, F_SETLK, &lock) != 0) ::_exit(3);
  });
  ASSERT_GT(holder, 0);
  EXPECT_EQ(LockHolder(fd), holder);
  // Asking did not take it: the holder still has it.
  EXPECT_EQ(LockHolder(fd), holder);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(LockHolder(fd), -1);
  ::close(fd);
  ::unlink(path);
}

// An upgrade replaces the executable of a running gateway: it is still the
// same program to `stop`.
TEST(ProcessId, AReplacedExecutableIsStillNamedByItsPath) {
  namespace fs = std::filesystem;
  EXPECT_EQ(ProcessExecutable(::getpid()), fs::read_symlink("/proc/self/exe").string());

  const fs::path dir = fs::temp_directory_path() / ("gw-exe-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path program = dir / "orvane-httpgateway-server";
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  int exec_done[2];
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The write end closes when the program has replaced the child.
  ::close(exec_done[1]);
  char none = 0;
  ASSERT_EQ(::read(exec_done[0], &none, 1), 0);
  ::close(exec_done[0]);
  EXPECT_EQ(ProcessExecutable(pid), program.string());
  fs::remove(program);
  EXPECT_EQ(ProcessExecutable(pid), program.string());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
  EXPECT_THROW(ProcessExecutable(pid), std::system_error);
}

TEST(PlainLogger, PrefixIsLocalDateAndTimeWithOneBlank) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(http::PlainLinePrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(http::PlainLinePrefix(1700000000), "2023/11/14 22:13:20 ");
}

}  // namespace
}  // namespace gw::app
