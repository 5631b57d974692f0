// Helpers of the driver tests: a fresh configuration per test, and the
// shared log capture and coroutine runner under the names the tests use.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../config/test_support.h"
#include "config/configuration.h"
#include "support/run_to_end.h"

namespace gw::vexa::testing {

using config::testing::LogCapture;
using config::testing::Logged;
using config::testing::TempDir;
using config::testing::WriteFile;
using gw::testing::RunToEnd;

// A configuration with every value the driver reads set to something
// recognisable; each test changes what it examines.
inline config::Configuration TestConfig(const std::string& tmpdir = "/tmp") {
  config::Configuration c;
  c.TransferConfig.ManagementServerPort = 33001;
  c.TransferConfig.ScpPassphrase = "conf-pass";
  c.TransferConfig.CapMaxTransferRate = -1;
  c.TransferConfig.CapMinTransferRate = 1000000;
  c.TransferConfig.SourceFileListTmpDir = tmpdir;
  c.VexaConfig.PrivateKeyPath = "/keys/id";
  c.VexaConfig.DestinationRoot = "/conf-dest";
  c.VexaConfig.ExecutablePath = "/opt/vexa/vexa";
  return c;
}

// Entries of `capture` with this message, as "level|transferID" texts.
inline std::vector<std::string> Matching(const LogCapture& capture, const std::string& message) {
  std::vector<std::string> out;
  for (const Logged& e : capture.entries()) {
    if (e.message != message) continue;
    std::string id = "-";
    for (const auto& f : e.fields) {
      if (f.key == "transferID") id = f.value;
    }
    out.push_back(std::string(log::LevelName(e.level)) + "|" + id);
  }
  return out;
}

// "key=value" per field, blank-separated.
inline std::string FieldsText(const log::Fields& fields) {
  std::string out;
  for (const auto& f : fields) out += (out.empty() ? "" : " ") + f.key + "=" + f.value;
  return out;
}

}  // namespace gw::vexa::testing
