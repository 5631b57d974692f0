// The process-wide structured logger: levels, a message, named fields and the
// caller's location. Entries are serialised: concurrent callers never
// interleave lines, and hooks run one entry at a time. Until configured it
// writes to standard error (see syslog.h for the configured form).
//
//   log::Info("Configure Logger");
//   log::With("transferID", id).With("path", p).Warn("Wait error");
//   log::Entry().With("transferID", id).Error(gw::Format("Caught %v", e.what()));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace gw::log {

// From most to least severe. Panic is the level above fatal at which the
// gateway never logs.
enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

std::string_view LevelName(Level level);

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

// Writes one entry (if its level passes the threshold). Thread-safe. A fatal
// entry does not end the process: only the entry point does (see
// FatalError), after writing it.
void Write(Level level, std::string_view message, Fields fields,
           const std::source_location& where);

// Collects fields for one entry, then writes it at a level.
class Entry {
 public:
  explicit Entry(std::source_location where = std::source_location::current())
      : where_(where) {}

  Entry& With(std::string key, std::string value) & {
    fields_.push_back({std::move(key), std::move(value)});
    return *this;
  }
  Entry&& With(std::string key, std::string value) && {
    fields_.push_back({std::move(key), std::move(value)});
    return std::move(*this);
  }
  template <typename T>
    requires(!std::is_convertible_v<const T&, std::string>)
  Entry&& With(std::string key, const T& value) && {
    return std::move(*this).With(std::move(key), ToText(value));
  }
  template <typename T>
    requires(!std::is_convertible_v<const T&, std::string>)
  Entry& With(std::string key, const T& value) & {
    return With(std::move(key), ToText(value));
  }

  void Log(Level level, std::string_view message) const {
    Write(level, message, fields_, where_);
  }
  void Error(std::string_view message) const { Log(Level::Error, message); }
  void Warn(std::string_view message) const { Log(Level::Warning, message); }
  void Info(std::string_view message) const { Log(Level::Info, message); }
  void Debug(std::string_view message) const { Log(Level::Debug, message); }
  void Trace(std::string_view message) const { Log(Level::Trace, message); }

  const Fields& fields() const { return fields_; }

 private:
  std::source_location where_;
  Fields fields_;
};

inline Entry With(std::string key, std::string value,
                  std::source_location where = std::source_location::current()) {
  Entry entry(where);
  entry.With(std::move(key), std::move(value));
  return entry;
}

inline void Error(std::string_view m, std::source_location w = std::source_location::current()) {
  Write(Level::Error, m, {}, w);
}
inline void Warn(std::string_view m, std::source_location w = std::source_location::current()) {
  Write(Level::Warning, m, {}, w);
}
inline void Info(std::string_view m, std::source_location w = std::source_location::current()) {
  Write(Level::Info, m, {}, w);
}
inline void Debug(std::string_view m, std::source_location w = std::source_location::current()) {
  Write(Level::Debug, m, {}, w);
}
inline void Trace(std::string_view m, std::source_location w = std::source_location::current()) {
  Write(Level::Trace, m, {}, w);
}

// ---- Entries as hooks and formatters see them ----------------------------

struct EntryRecord;

// How entries become lines. The default form (before configuration) has no
// caller information; the configured form adds func= and file=.
struct Formatter {
  bool report_caller = false;

  // One line, without the line break:
  //   time=<RFC 3339> level=<name> msg=<message> [func=.. file=..] <fields sorted by key>
  // Values are bare when made only of a-z A-Z 0-9 - . / @ ^ _ + (or empty),
  // otherwise double-quoted with backslash escapes.
  std::string Format(const EntryRecord& entry) const;
};

struct EntryRecord {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  Fields fields;
  std::source_location where;
  Formatter formatter;  // the logger's formatter when the entry was made
};

// Receives every entry of its levels, inside the logger's serialisation (a
// hook needs no lock of its own and must not log). A returned text is an
// error, which the logger reports on standard error.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual std::optional<std::string> Fire(const EntryRecord& entry) = 0;
};

// Where the formatted lines go besides the hooks (one call per line, with
// the line break). An empty function discards them.
using Output = std::function<void(std::string_view line)>;

void AddHook(std::shared_ptr<Hook> hook);
void SetOutput(Output output);
void SetOutputToStandardError();
void SetReportCaller(bool on);
void SetLevel(Level threshold);
Level GetLevel();
// True when an entry of this level would be written (skip costly messages).
bool IsEnabled(Level level);

// Back to the default state (standard error, threshold info, no caller, no
// hooks). For tests only: the running gateway never goes back.
void ResetForTesting();

// Caller information as written in func= and file=: the qualified function
// name without return type and parameters, and the source path relative to
// the source tree.
std::string FunctionName(std::string_view pretty_function);
std::string SourcePath(std::string_view file_name);

// RFC 3339 with seconds and the local zone offset ("Z" for UTC).
std::string Rfc3339(std::chrono::system_clock::time_point time);

// A condition that ends the process: a failed start-up check, or a part of
// the gateway that cannot start (a listener, the management port). Only the
// entry point ends the process: it catches this, logs the message at
// `level()` (fatal, or warning for the few checks that stop at warning
// level) with the throw site as caller, and exits with status 1.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message, Level level = Level::Fatal,
                      std::source_location where = std::source_location::current())
      : std::runtime_error(message), level_(level), where_(where) {}
  Level level() const { return level_; }
  const std::source_location& where() const { return where_; }

 private:
  Level level_;
  std::source_location where_;
};

}  // namespace gw::log
