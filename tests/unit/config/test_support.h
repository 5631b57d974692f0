// Helpers of the configuration tests: a temporary directory, file writing
// and a capture of the log entries made while a test runs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"

namespace gw::config::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/gw-config-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Logged {
  log::Level level;
  std::string message;
  log::Fields fields;
};

// Records every entry; the logger's own output is discarded meanwhile.
class LogCapture {
 public:
  LogCapture() : hook_(std::make_shared<Hook>()) {
    log::ResetForTesting();
    log::SetOutput({});
    log::AddHook(hook_);
  }
  ~LogCapture() { log::ResetForTesting(); }
  const std::vector<Logged>& entries() const { return hook_->entries; }
  bool Has(log::Level level, const std::string& message) const {
    for (const Logged& e : hook_->entries) {
      if (e.level == level && e.message == message) return true;
    }
    return false;
  }
  std::string Dump() const {
    std::string out;
    for (const Logged& e : hook_->entries) {
      out += std::string(log::LevelName(e.level)) + ": " + e.message + "\n";
    }
    return out;
  }

 private:
  struct Hook : log::Hook {
    std::vector<log::Level> Levels() const override {
      return {log::Level::Panic, log::Level::Fatal, log::Level::Error, log::Level::Warning,
              log::Level::Info,  log::Level::Debug, log::Level::Trace};
    }
    std::optional<std::string> Fire(const log::EntryRecord& e) override {
      entries.push_back({e.level, e.message, e.fields});
      return std::nullopt;
    }
    std::vector<Logged> entries;
  };
  std::shared_ptr<Hook> hook_;
};

}  // namespace gw::config::testing
