#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace gw::log {
namespace {

// A stalled receiver must not stall every thread that logs for ever.
constexpr int kSendTimeoutSeconds = 5;

// Every receiver takes a datagram this long (the traditional limit of a
// message): the smallest size tried before a long line is given up.
constexpr std::size_t kSmallestDatagram = 1024;
// What Linux keeps of a datagram socket's send buffer for itself: a longer
// datagram is refused. Only the first guess after a refusal.
constexpr std::size_t kSendBufferOverhead = 32;

constexpr std::string_view kMarkerStart = "...[truncated ";
constexpr std::string_view kMarkerEnd = " bytes]";

std::string ErrnoText(int error) { return std::strerror(error); }

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence that `lead` starts; 1 for a byte that
// starts none.
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF8) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// `cut`, moved back to the start of the UTF-8 sequence it would split. Bytes
// that are no valid UTF-8 are cut anywhere.
std::size_t SequenceBoundary(std::string_view text, std::size_t cut) {
  if (cut >= text.size() || !IsContinuation(static_cast<unsigned char>(text[cut]))) return cut;
  for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
    const auto c = static_cast<unsigned char>(text[cut - back]);
    if (IsContinuation(c)) continue;
    return SequenceLength(c) > back ? cut - back : cut;
  }
  return cut;
}

// Connects a socket of `type` to `path`; returns the fd or -errno.
int ConnectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  timeval timeout{kSendTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

}  // namespace

std::string LocalLogSocketPath() {
  const char* path = std::getenv("ORVANE_SYSLOG_SOCKET");
  return path != nullptr && *path != '\0' ? path : "/dev/log";
}

std::string SyslogMessage(int priority, std::chrono::system_clock::time_point time,
                          std::string_view tag, long pid, std::string_view line) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = Format("<%v>%v %v[%v]: ", priority, stamp, tag, pid);
  out += line;
  if (!line.ends_with('\n')) out += '\n';
  return out;
}

std::string ShortenLine(std::string_view line, std::size_t max_bytes) {
  if (line.size() <= max_bytes) return std::string(line);
  // N is at most the line's length: a marker with that many digits has room.
  const std::size_t marker =
      kMarkerStart.size() + std::to_string(line.size()).size() + kMarkerEnd.size();
  const std::size_t keep = max_bytes >= marker ? SequenceBoundary(line, max_bytes - marker) : 0;
  std::string out(line.substr(0, keep));
  out += kMarkerStart;
  out += std::to_string(line.size() - keep);
  out += kMarkerEnd;
  return out;
}

SyslogWriter::SyslogWriter(int priority, std::string tag, std::string path)
    : facility_(priority & ~7), tag_(std::move(tag)), path_(std::move(path)) {}

SyslogWriter::~SyslogWriter() { Close(); }

void SyslogWriter::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> SyslogWriter::Connect() {
  Close();
  int fd = ConnectUnix(path_, SOCK_DGRAM);
  int datagram_error = fd < 0 ? -fd : 0;
  stream_ = false;
  if (fd < 0) {
    fd = ConnectUnix(path_, SOCK_STREAM);
    stream_ = true;
  }
  if (fd < 0) {
    // A stream-only receiver refuses the datagram attempt with EPROTOTYPE;
    // then the stream attempt's error is the telling one.
    int error = datagram_error == EPROTOTYPE ? -fd : datagram_error;
    return Format("cannot connect to the local log socket %v: %v", path_, ErrnoText(error));
  }
  fd_ = fd;
  return std::nullopt;
}

int SyslogWriter::Transmit(const std::string& message) {
  std::size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (!stream_) return static_cast<std::size_t>(n) == message.size() ? 0 : EMSGSIZE;
    sent += static_cast<std::size_t>(n);
  }
  return 0;
}

int SyslogWriter::Send(std::string_view header, std::string_view line) {
  for (;;) {
    std::string message(header);
    if (!stream_ && datagram_limit_ && header.size() + line.size() + 1 > *datagram_limit_) {
      message += ShortenLine(line, *datagram_limit_ - std::min(*datagram_limit_, header.size() + 1));
    } else {
      message += line;
    }
    message += '\n';
    const int error = Transmit(message);
    if (error != EMSGSIZE || stream_ || message.size() <= kSmallestDatagram) return error;
    // Refused as too long: first try what the send buffer should hold, then
    // halve; what passes is kept for the lines that follow.
    std::size_t next = message.size() / 2;
    int buffer = 0;
    socklen_t size = sizeof buffer;
    if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, &size) == 0 &&
        static_cast<std::size_t>(buffer) > kSendBufferOverhead &&
        static_cast<std::size_t>(buffer) - kSendBufferOverhead < message.size()) {
      next = static_cast<std::size_t>(buffer) - kSendBufferOverhead;
    }
    datagram_limit_ = std::max(next, kSmallestDatagram);
  }
}

std::optional<std::string> SyslogWriter::Write(int severity, std::string_view line) {
  std::string header = SyslogMessage(facility_ | (severity & 7), std::chrono::system_clock::now(), tag_,
                                     static_cast<long>(::getpid()), "");
  header.pop_back();  // the line break, which goes after the line
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (fd_ >= 0 && Send(header, line) == 0) return std::nullopt;
  if (auto error = Connect()) return error;
  if (const int error = Send(header, line)) {
    return Format("write to the local log socket %v: %v", path_, ErrnoText(error));
  }
  return std::nullopt;
}

int SyslogSeverity(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal: return kSeverityCritical;
    case Level::Error: return kSeverityError;
    case Level::Warning: return kSeverityWarning;
    case Level::Info: return kSeverityInfo;
    case Level::Debug:
    case Level::Trace: return kSeverityDebug;
  }
  return -1;
}

std::optional<std::string> SyslogHook::Fire(const EntryRecord& entry) {
  std::string line;
  try {
    line = entry.formatter.Format(entry);
  } catch (const std::exception& e) {
    std::fputs(Format("Unable to read entry, %v\n", e.what()).c_str(), stderr);
    return std::string(e.what());
  }
  int severity = SyslogSeverity(entry.level);
  if (severity < 0) return std::nullopt;
  return Writer->Write(severity, line);
}

std::vector<Level> SyslogHook::Levels() const {
  return {Level::Panic, Level::Fatal, Level::Error, Level::Warning,
          Level::Info,  Level::Debug, Level::Trace};
}

std::shared_ptr<SyslogHook> NewSyslogHook(int priority, std::string tag, std::string* error) {
  auto writer = std::make_shared<SyslogWriter>(priority, std::move(tag));
  if (auto failure = writer->Connect()) {
    if (error != nullptr) *error = *failure;
    return nullptr;
  }
  auto hook = std::make_shared<SyslogHook>();
  hook->Writer = std::move(writer);
  return hook;
}

void SetLogSeverity(int severity) {
  switch (severity) {
    case 0: SetLevel(Level::Error); break;
    case 4: SetLevel(Level::Warning); break;
    case 5: SetLevel(Level::Info); break;
    case 7: SetLevel(Level::Debug); break;
    case 1:
    case 2:
    case 3:
    case 6: break;
    default:
      throw FatalError("Invalid SysLogSeverity in gateway configuration. Valid values  can range between 0-7 "
                       "Program Exit.");
  }
}

void configureLogger() {
  Info("Configure Logger");
  SetReportCaller(true);
  std::string error;
  auto hook = NewSyslogHook(kFacilityLocal2 | kSeverityInfo, std::string(kSyslogTag), &error);
  if (!hook) {
    throw FatalError(Format("Invalid server config for logger. Error message initiating sys logger "
                            "(%v). Exiting",
                            error),
                     Level::Warning);
  }
  AddHook(std::move(hook));
  SetLogSeverity(kSeverityInfo);
  SetOutput({});
}

}  // namespace gw::log
