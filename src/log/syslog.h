// The gateway's client of the local system log and the hook that sends every
// log entry there once the logger is configured (`configureLogger`).
//
// The local log socket is /dev/log. The environment variable
// ORVANE_SYSLOG_SOCKET names another socket path instead (tests and the demo
// point it at their own receiver).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace gw::log {

constexpr int kFacilityLocal2 = 18 << 3;
constexpr int kSeverityCritical = 2;
constexpr int kSeverityError = 3;
constexpr int kSeverityWarning = 4;
constexpr int kSeverityInfo = 6;
constexpr int kSeverityDebug = 7;
constexpr std::string_view kSyslogTag = "http-gateway";

// ORVANE_SYSLOG_SOCKET when set and not empty, otherwise /dev/log.
std::string LocalLogSocketPath();

// One message in the traditional local format, line break included:
//   <priority>Mmm dd hh:mm:ss tag[pid]: line
std::string SyslogMessage(int priority, std::chrono::system_clock::time_point time,
                          std::string_view tag, long pid, std::string_view line);

// `line` cut to at most `max_bytes`, its end replaced by the marker
// "...[truncated N bytes]" (N the bytes left out). The cut never splits a
// UTF-8 sequence. A line that fits is returned unchanged; when not even the
// marker fits, the marker alone is returned.
std::string ShortenLine(std::string_view line, std::size_t max_bytes);

// A connection to the local log socket: a datagram socket when the receiver
// takes datagrams, otherwise a stream socket (messages end with a line
// break). A line too long for one datagram is shortened (ShortenLine) to the
// longest message the socket takes, found by trying and then remembered; a
// stream takes every line whole. Not thread-safe; the logger serialises its
// use.
class SyslogWriter {
 public:
  // `priority` gives the facility (its severity bits are ignored: each
  // message carries its own severity).
  SyslogWriter(int priority, std::string tag, std::string path = LocalLogSocketPath());
  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Opens (or reopens) the connection; returns the error text on failure.
  std::optional<std::string> Connect();
  // Sends one line at a severity 0..7. A failed send is retried once over a
  // fresh connection; the error of the retry is returned.
  std::optional<std::string> Write(int severity, std::string_view line);

  // The longest datagram known to pass; none until one was refused as too long.
  std::optional<std::size_t> DatagramLimit() const { return datagram_limit_; }

 private:
  // Sends the message for `line`, shortened to the datagram limit, and
  // shortened further while the socket refuses it as too long; 0 or errno.
  int Send(std::string_view header, std::string_view line);
  // Sends `message` whole; 0 or errno.
  int Transmit(const std::string& message);
  void Close();

  int facility_;
  std::string tag_;
  std::string path_;
  int fd_ = -1;
  bool stream_ = false;
  std::optional<std::size_t> datagram_limit_;
};

// Syslog severity for a log level; -1 for a value that is no level.
int SyslogSeverity(Level level);

class SyslogHook : public Hook {
 public:
  std::shared_ptr<SyslogWriter> Writer;
  // Always empty: the hook only talks to the local log socket.
  std::string SyslogNetwork;
  std::string SyslogRaddr;

  // Formats the entry with its formatter and sends it at the severity of its
  // level; returns the send's error.
  std::optional<std::string> Fire(const EntryRecord& entry) override;
  // All seven levels.
  std::vector<Level> Levels() const override;
};

// Connects to the local log socket; nullptr with `error` set on failure.
std::shared_ptr<SyslogHook> NewSyslogHook(int priority, std::string tag, std::string* error);

// Adjusts the threshold from a syslog severity: 0 error, 4 warning, 5 info,
// 7 debug; 1, 2, 3 and 6 change nothing. Any other value throws FatalError.
void SetLogSeverity(int severity);

// Switches the logger to its configured form: caller information, a syslog
// hook for every level, nothing else written. Throws FatalError (warning
// level) when the local log socket cannot be reached.
void configureLogger();

}  // namespace gw::log
