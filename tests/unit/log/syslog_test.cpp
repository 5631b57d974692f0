/*
 * Runs the syslog writer, its hook and the logger's setup against real Unix sockets, with a small
 * receiver in the role of the log daemon. The fixture makes a fresh directory and passes the
 * socket path through an environment variable; a test binds a receiver there, sends, and reads
 * back what arrived, or binds none to see the failure. Expected priorities are the facility
 * local2, 18 * 8 = 144, plus the severity: critical 146, error 147, warning 148, info 150, debug
 * 151. The formatting and threshold tests need no socket.
 */
#include "log/syslog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace gw::log {
namespace {

namespace fs = std::filesystem;

// A receiver bound to a socket path in a fresh temporary directory.
class Receiver {
 public:
  // Binding creates the socket file, so the path must not exist yet. The address is zeroed and one
  // byte is held back from strncpy, which keeps the path terminated.
  explicit Receiver(int type, const fs::path& path) : path_(path), type_(type) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  ~Receiver() { Close(); }
  // The descriptors are set to -1 so that the destructor can follow an explicit call without
  // closing them again. The file at the path is removed on each call, whoever bound it, so a
  // successor may bind only after the last Close of its predecessor.
  void Close() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
    conn_ = fd_ = -1;
    fs::remove(path_);
  }

  // The next datagram, or for a stream the next line (line break included).
  // Waits for the event; the long bound only keeps a broken build from hanging.
  std::string Next() {
    if (type_ == SOCK_DGRAM) {
      if (!Readable(fd_)) return "<nothing>";
      // A datagram is read in one piece and whatever exceeds the buffer is lost, hence 1 MiB,
      // about twice the longest line sent here.
      std::string buf(1 << 20, '\0');
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) return "<error>";
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // The connection is accepted on the first read. Until then it waits in the listen queue, so a
    // test can connect and write a short line from the same thread before it calls Next.
    if (conn_ < 0) {
      if (!Readable(fd_)) return "<nothing>";
      conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // One recv may bring part of a line or several lines. What follows the first line break stays
    // in buffer_ for the next call, which then may not need to poll at all.
    while (buffer_.find('\n') == std::string::npos) {
      if (!Readable(conn_)) return "<nothing>";
      char buf[65536];
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return "<closed>";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t end = buffer_.find('\n') + 1;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return line;
  }

 private:
  // Waits up to 10 seconds. A closed connection also counts as readable, and the recv that follows
  // then reports the end; a timeout or a failed poll gives false.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }
  fs::path path_;
  int type_;
  int fd_ = -1;
  int conn_ = -1;
  std::string buffer_;
};

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gw-syslog-XXXXXX";
    // mkdtemp writes the final name into its argument, which therefore has to be a modifiable
    // array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ / "log.sock";
    setenv("ORVANE_SYSLOG_SOCKET", socket_.c_str(), 1);
    ResetForTesting();
  }
  void TearDown() override {
    ResetForTesting();
    unsetenv("ORVANE_SYSLOG_SOCKET");
    fs::remove_all(dir_);
  }
  std::string Pid() const { return std::to_string(::getpid()); }

  fs::path dir_;
  fs::path socket_;
};

// The stamp is in local time, so the zone is pinned to UTC. A one-digit day is padded with a
// space, and a line break is added only where the text does not already end in one.
TEST(SyslogMessage, HasPriorityStampTagAndPid) {
  setenv("TZ", "UTC0", 1);
  tzset();
  auto april_first = std::chrono::system_clock::from_time_t(1585726200);  // 07:30:00Z
  auto december = std::chrono::system_clock::from_time_t(1608076799);     // 2020-12-15T23:59:59Z
  EXPECT_EQ(SyslogMessage(150, april_first, "http-gateway", 42, "level=info msg=x"),
            "<150>Apr  1 07:30:00 http-gateway[42]: level=info msg=x\n");
  EXPECT_EQ(SyslogMessage(146, december, "http-gateway", 7, "ends\n"),
            "<146>Dec 15 23:59:59 http-gateway[7]: ends\n");
  unsetenv("TZ");
  tzset();
}

// With 100 bytes and a limit of 40, the marker is reckoned at 14 + 3 + 7 = 24 bytes, which leaves
// 16 to keep and 84 to report. If byte 16 falls inside a UTF-8 sequence, the cut moves back to its
// start: 15 kept, 85 reported. Stray continuation bytes have no start to go back to, so that cut
// stays at 16. A limit below the marker's size is exceeded.
TEST(ShortenLine, CutsAtASequenceBoundaryAndCountsWhatWasLeftOut) {
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", grin = "\xf0\x9f\x98\x80";
  struct Case {
    const char* name;
    std::string line;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"fits", "abc", 3, "abc"},
      {"empty", "", 0, ""},
      // The marker takes "...[truncated " + digits of the line's length + " bytes]".
      {"ASCII", std::string(100, 'a'), 40, std::string(16, 'a') + "...[truncated 84 bytes]"},
      {"cut after a whole sequence", std::string(15, 'a') + e_acute + std::string(83, 'b'), 41,
       std::string(15, 'a') + e_acute + "...[truncated 83 bytes]"},
      {"cut inside a two-byte sequence", std::string(15, 'a') + e_acute + std::string(83, 'b'), 40,
       std::string(15, 'a') + "...[truncated 85 bytes]"},
      {"cut after the second byte of three", std::string(14, 'a') + euro + std::string(83, 'b'), 40,
       std::string(14, 'a') + "...[truncated 86 bytes]"},
      {"cut after the first byte of four", std::string(15, 'a') + grin + std::string(81, 'b'), 40,
       std::string(15, 'a') + "...[truncated 85 bytes]"},
      {"cut after the third byte of four", std::string(13, 'a') + grin + std::string(83, 'b'), 40,
       std::string(13, 'a') + "...[truncated 87 bytes]"},
      {"stray continuation bytes are cut anywhere", std::string(100, '\x80'), 40,
       std::string(16, '\x80') + "...[truncated 84 bytes]"},
      {"too small for the marker: the marker alone", std::string(100, 'a'), 10, "...[truncated 100 bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShortenLine(c.line, c.max), c.expected);
  }
}

TEST(ShortenLine, EveryLimitKeepsTheLongestWholePrefix) {
  std::string line;
  for (int i = 0; i < 30; ++i) line += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // 1 + 2 + 3 + 4 bytes
  const std::size_t marker = std::string("...[truncated 300 bytes]").size();
  // Starts at the marker's size, since below it the marker alone is longer than the limit.
  for (std::size_t max = marker; max < line.size(); ++max) {
    SCOPED_TRACE(max);
    const std::string out = ShortenLine(line, max);
    ASSERT_LE(out.size(), max);
    const std::size_t keep = out.find("...[truncated ");
    ASSERT_NE(keep, std::string::npos);
    EXPECT_EQ(out.substr(0, keep), line.substr(0, keep));
    EXPECT_EQ(out.substr(keep), "...[truncated " + std::to_string(line.size() - keep) + " bytes]");
    EXPECT_NE(static_cast<unsigned char>(line[keep]) & 0xC0, 0x80) << "a sequence was split";
    // Backing out of a four-byte sequence costs at most 3 bytes. At limit 33 there is room for 9
    // bytes, the cut moves back to 6, and 6 + 4 + 24 = 34 is still above 33.
    EXPECT_GT(keep + 4 + marker, max) << "more was left out than needed";
  }
}

// The variable is looked up on each call: the last path takes effect without any reset.
TEST(LocalLogSocketPath, DefaultsToDevLog) {
  unsetenv("ORVANE_SYSLOG_SOCKET");
  EXPECT_EQ(LocalLogSocketPath(), "/dev/log");
  setenv("ORVANE_SYSLOG_SOCKET", "", 1);
  EXPECT_EQ(LocalLogSocketPath(), "/dev/log");
  setenv("ORVANE_SYSLOG_SOCKET", "/run/x.sock", 1);
  EXPECT_EQ(LocalLogSocketPath(), "/run/x.sock");
  unsetenv("ORVANE_SYSLOG_SOCKET");
}

TEST_F(SyslogTest, SendsToDatagramAndStreamReceivers) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    Receiver receiver(type, socket_);
    // The severity given here is only a default. Write puts its own in place of it, so the first
    // line below carries 144 + 3 = 147 rather than 150.
    SyslogWriter writer(kFacilityLocal2 | kSeverityInfo, "http-gateway");
    ASSERT_EQ(writer.Connect(), std::nullopt);
    EXPECT_EQ(writer.Write(kSeverityError, "first"), std::nullopt);
    EXPECT_EQ(writer.Write(kSeverityDebug, "second"), std::nullopt);
    std::regex first("<147>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d http-gateway\\[" + Pid() +
                     "\\]: first\n");
    std::string got = receiver.Next();
    EXPECT_TRUE(std::regex_match(got, first)) << got;
    got = receiver.Next();
    EXPECT_TRUE(got.starts_with("<151>") && got.ends_with("]: second\n")) << got;
  }
}

TEST_F(SyslogTest, ALineTooLongForADatagramArrivesShortenedAndAStreamTakesItWhole) {
  // Longer than any datagram the socket's default send buffer takes.
  const std::string line = "level=info msg=\"" + std::string(1 << 19, 'x') + "\"";
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    Receiver receiver(type, socket_);
    SyslogWriter writer(kFacilityLocal2 | kSeverityInfo, "http-gateway");
    ASSERT_EQ(writer.Connect(), std::nullopt);
    for (const char* which : {"first", "second, sent at the limit learnt"}) {
      SCOPED_TRACE(which);
      // A stream holds less than the line until the receiver reads.
      std::optional<std::string> error;
      std::thread writing([&] { error = writer.Write(kSeverityInfo, line); });
      const std::string got = receiver.Next();
      // `error` is set by the other thread and may be read only after the join.
      writing.join();
      EXPECT_EQ(error, std::nullopt);
      const std::string header = "]: level=info msg=\"xxxx";
      ASSERT_TRUE(got.starts_with("<150>")) << got.substr(0, 100);
      EXPECT_NE(got.find(header), std::string::npos);
      if (type == SOCK_STREAM) {
        EXPECT_TRUE(got.ends_with(line + "\n"));
        EXPECT_EQ(writer.DatagramLimit(), std::nullopt);
        continue;
      }
      ASSERT_NE(writer.DatagramLimit(), std::nullopt);
      EXPECT_LE(got.size(), *writer.DatagramLimit());
      // The line must also fill the limit to within 32 bytes, so that cutting far too much fails
      // as well.
      EXPECT_GT(got.size(), *writer.DatagramLimit() - 32);
      // Counts the bytes of the line kept, without the syslog header: with the marker at 1000 and
      // ": level=" at 40, the line starts at 42 and 958 bytes were kept.
      const std::size_t kept = got.find("...[truncated ") - got.find(": level=") - 2;
      EXPECT_TRUE(got.ends_with("x...[truncated " + std::to_string(line.size() - kept) + " bytes]\n"))
          << got.substr(got.size() - 100);
    }
    EXPECT_EQ(writer.Write(kSeverityInfo, "short"), std::nullopt);
    EXPECT_TRUE(receiver.Next().ends_with("]: short\n"));
  }
}

TEST_F(SyslogTest, RetriesOnceOverAFreshConnection) {
  auto old_receiver = std::make_unique<Receiver>(SOCK_DGRAM, socket_);
  SyslogWriter writer(kFacilityLocal2, "http-gateway");
  ASSERT_EQ(writer.Connect(), std::nullopt);
  // Must come before the new receiver is bound, because closing the old one removes the file at
  // the shared path. The writer's socket still points at the old peer, so Write has to connect
  // again to deliver.
  old_receiver.reset();  // the connected peer goes away
  Receiver new_receiver(SOCK_DGRAM, socket_);
  EXPECT_EQ(writer.Write(kSeverityWarning, "after restart"), std::nullopt);
  EXPECT_TRUE(new_receiver.Next().ends_with("]: after restart\n"));
  new_receiver.Close();
  auto error = writer.Write(kSeverityWarning, "nobody listens");
  ASSERT_TRUE(error.has_value());
  // The error is that of the new connection attempt: Close removed the socket file, so the path is
  // no longer found.
  EXPECT_EQ(*error, "cannot connect to the local log socket " + socket_.string() +
                        ": No such file or directory");
}

TEST_F(SyslogTest, ConfiguredLoggerSendsEveryLevelAtItsSeverityAndNothingElse) {
  Receiver receiver(SOCK_DGRAM, socket_);
  std::vector<std::string> output;
  SetOutput([&output](std::string_view line) { output.emplace_back(line); });
  // Its own entry still goes to the output set above and not to syslog, as the first datagram read
  // below is already the error. Later entries reach only the receiver.
  configureLogger();
  ASSERT_EQ(output.size(), 1u);
  EXPECT_NE(output[0].find("msg=\"Configure Logger\""), std::string::npos);

  Error("e");
  Warn("w");
  Info("i");
  Debug("dropped at threshold info");
  With("transferID", "").Info("Serving orvane httpgateway at http://127.0.0.1:1");
  for (const char* expected : {"<147>", "<148>", "<150>"}) {
    std::string got = receiver.Next();
    EXPECT_TRUE(got.starts_with(expected)) << got;
    EXPECT_NE(got.find(" func=\"gw::log::{anonymous}::SyslogTest_"), std::string::npos) << got;
    EXPECT_NE(got.find(" file=\"tests/unit/log/syslog_test.cpp:"), std::string::npos) << got;
  }
  // The fourth datagram is the `With` entry, which shows that the debug entry before it was not
  // sent.
  std::string got = receiver.Next();
  EXPECT_TRUE(got.starts_with("<150>")) << got;
  EXPECT_NE(got.find(" msg=\"Serving orvane httpgateway at http://127.0.0.1:1\" func="), std::string::npos)
      << got;
  EXPECT_TRUE(got.ends_with(" transferID=\n")) << got;
  EXPECT_EQ(output.size(), 1u);  // the logger's own output is discarded now
}

// No receiver is bound, so the path does not exist and the setup throws. The exception carries the
// level and the full text, with the socket error embedded.
TEST_F(SyslogTest, ConfigureLoggerWithoutLogSocketStopsAtWarningLevel) {
  try {
    configureLogger();
    FAIL() << "configureLogger succeeded without a log socket";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.level(), Level::Warning);
    EXPECT_EQ(std::string(e.what()),
              "Invalid server config for logger. Error message initiating sys logger (cannot connect "
              "to the local log socket " +
                  socket_.string() + ": No such file or directory). Exiting");
  }
}

TEST_F(SyslogTest, StreamOnlyReceiverIsReachedOverAStream) {
  // A datagram socket cannot connect to a stream listener, so the hook gets through only by trying
  // a stream.
  Receiver receiver(SOCK_STREAM, socket_);
  std::string error;
  auto hook = NewSyslogHook(kFacilityLocal2 | kSeverityInfo, "http-gateway", &error);
  ASSERT_NE(hook, nullptr) << error;
  EXPECT_EQ(hook->Levels().size(), 7u);
  // Fire is called directly, so the logger's threshold plays no part. Fatal is sent as critical
  // and Trace, which has no severity of its own, as debug.
  EntryRecord entry{std::chrono::system_clock::now(), Level::Fatal, "m", {}, {}, Formatter{}};
  EXPECT_EQ(hook->Fire(entry), std::nullopt);
  EXPECT_TRUE(receiver.Next().starts_with("<146>"));
  entry.level = static_cast<Level>(42);  // no level: not sent, no error
  EXPECT_EQ(hook->Fire(entry), std::nullopt);
  entry.level = Level::Trace;
  EXPECT_EQ(hook->Fire(entry), std::nullopt);
  // The next line read is the trace entry, so nothing was sent for the invalid level.
  EXPECT_TRUE(receiver.Next().starts_with("<151>"));
}

TEST(SetLogSeverity, AdjustsTheThresholdForFourValues) {
  struct Case {
    int severity;
    Level threshold;
  } cases[] = {{0, Level::Error}, {4, Level::Warning}, {5, Level::Info}, {7, Level::Debug},
               {1, Level::Trace}, {2, Level::Trace},   {3, Level::Trace}, {6, Level::Trace}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity);
    // Trace is the result of none of the four mapped values, so finding it afterwards proves that
    // 1, 2, 3 and 6 leave the threshold alone.
    SetLevel(Level::Trace);
    SetLogSeverity(c.severity);
    EXPECT_EQ(GetLevel(), c.threshold);
  }
  ResetForTesting();
}

TEST(SetLogSeverity, OutOfRangeIsFatal) {
  for (int severity : {8, -1}) {
    SCOPED_TRACE(severity);
    SetLevel(Level::Info);
    try {
      SetLogSeverity(severity);
      ADD_FAILURE() << "accepted";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.level(), Level::Fatal);
      EXPECT_EQ(std::string(e.what()),
                "Invalid SysLogSeverity in gateway configuration. Valid values  can range between 0-7 Program "
                "Exit.");
    }
    // The range is checked before anything is changed, so the old threshold survives the
    // exception.
    EXPECT_EQ(GetLevel(), Level::Info);
  }
  ResetForTesting();
}

TEST_F(SyslogTest, FatalEntryReachesSyslogAsCritical) {
  Receiver receiver(SOCK_DGRAM, socket_);
  configureLogger();
  Entry().Log(Level::Fatal, "last words");
  std::string got = receiver.Next();
  EXPECT_TRUE(got.starts_with("<146>")) << got;
  EXPECT_NE(got.find(" level=fatal msg=\"last words\" func="), std::string::npos) << got;
}

}  // namespace
}  // namespace gw::log
