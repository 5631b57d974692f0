// Collects the log entries written while a test runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace gw::testing {

class LogCapture : public log::Hook {
 public:
  // Installs a fresh capture; standard error output is switched off.
  static std::shared_ptr<LogCapture> Install() {
    log::ResetForTesting();
    log::SetOutput({});
    auto capture = std::make_shared<LogCapture>();
    log::AddHook(capture);
    return capture;
  }

  std::vector<log::Level> Levels() const override {
    return {log::Level::Panic, log::Level::Fatal, log::Level::Error, log::Level::Warning,
            log::Level::Info,  log::Level::Debug, log::Level::Trace};
  }
  std::optional<std::string> Fire(const log::EntryRecord& entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    return std::nullopt;
  }
  std::vector<log::EntryRecord> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<log::EntryRecord> entries_;
};

// The value of field `key` of `entry`, or "<absent>".
inline std::string FieldOf(const log::EntryRecord& entry, const std::string& key) {
  for (const auto& field : entry.fields) {
    if (field.key == key) return field.value;
  }
  return "<absent>";
}

}  // namespace gw::testing
