// The process-wide structured logger: levels, a message, named fields and the
// caller's location. Entries are serialised: concurrent callers never
// interleave lines. Until configured it writes to standard error.
//
//   log::Info("Configure Logger");
//   log::With("transferID", id).With("path", p).Warn("Wait error");
//   log::Entry().With("transferID", id).Error(gw::Format("Caught %v", e.what()));
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/format.h"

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

// Writes one entry (if its level passes the threshold). A Fatal entry ends
// the process with exit status 1 after it is written. Thread-safe.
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
  [[noreturn]] void Fatal(std::string_view message) const;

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
[[noreturn]] void Fatal(std::string_view m,
                        std::source_location w = std::source_location::current());

}  // namespace gw::log
