#include "app/process_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "app/fatal.h"
#include "http/plain_logger.h"
#include "base/format.h"

namespace gw::app {

namespace {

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

void registerProcessID(pid_t pid) {
  http::PlainLog(gw::Format("HTTP Gateway Server ProcessID (%d)", static_cast<long long>(pid)));
  const std::string path = PidFileOrFatal();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    PlainFatal(gw::Format(
        "Error in registering processID to file (%v). Program Exit. Cannot Register Process ID to file. Error "
        "Message (%v)",
        path, "open " + path + ": " + std::strerror(errno)));
  }
  // Failures of the write and the close are not reported.
  std::string text = std::to_string(static_cast<long long>(pid));
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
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
  long long pid = getHttpGatewayPID();
  std::string error;
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
    error = "invalid process id";
  } else if (::kill(static_cast<pid_t>(pid), SIGINT) != 0) {
    error = std::strerror(errno);
  }
  if (!error.empty()) {
    PlainFatal(gw::Format(
        "Error in shutting down HTTP Gateway Server. Fatal Error. Program Shutdown. Signal interupt to PID (%v) "
        "failed. Error Message (%v)",
        pid, error));
  }
}

}  // namespace gw::app
