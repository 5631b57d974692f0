// Helpers of the driver tests: a fresh configuration per test, the log
// capture of the configuration tests, and running a coroutine to its end on
// a test's own io_context.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../config/test_support.h"
#include "config/configuration.h"

namespace gw::vexa::testing {

using config::testing::LogCapture;
using config::testing::Logged;
using config::testing::TempDir;
using config::testing::WriteFile;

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

// Runs `op` on `io` until it completes; rethrows what it threw.
template <typename T>
T RunToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return future.get();
}

}  // namespace gw::vexa::testing
