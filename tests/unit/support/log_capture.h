// Captures the log entries made while a test runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"

namespace gw::testing {

using Logged = log::EntryRecord;

// Records every entry from construction on; the logger's own output is
// discarded meanwhile and the logger is reset again on destruction. Entries
// may arrive from any thread.
class LogCapture {
 public:
  LogCapture() : hook_(std::make_shared<Hook>()) {
    log::ResetForTesting();
    log::SetOutput({});
    log::AddHook(hook_);
  }
  ~LogCapture() { log::ResetForTesting(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A copy: entries made later do not disturb the caller's loop.
  std::vector<Logged> entries() const {
    std::lock_guard lock(hook_->mutex);
    return hook_->entries;
  }
  bool Has(log::Level level, const std::string& message) const {
    for (const Logged& e : entries()) {
      if (e.level == level && e.message == message) return true;
    }
    return false;
  }
  // "level: message" per line, for failure messages.
  std::string Dump() const {
    std::string out;
    for (const Logged& e : entries()) out += std::string(log::LevelName(e.level)) + ": " + e.message + "\n";
    return out;
  }

 private:
  struct Hook : log::Hook {
    std::vector<log::Level> Levels() const override {
      return {log::Level::Panic, log::Level::Fatal, log::Level::Error, log::Level::Warning,
              log::Level::Info,  log::Level::Debug, log::Level::Trace};
    }
    std::optional<std::string> Fire(const log::EntryRecord& e) override {
      std::lock_guard lock(mutex);
      entries.push_back(e);
      return std::nullopt;
    }
    std::mutex mutex;
    std::vector<Logged> entries;
  };
  std::shared_ptr<Hook> hook_;
};

// The value of field `key` of `entry`, or "<absent>".
inline std::string FieldOf(const Logged& entry, const std::string& key) {
  for (const auto& field : entry.fields) {
    if (field.key == key) return field.value;
  }
  return "<absent>";
}

}  // namespace gw::testing
