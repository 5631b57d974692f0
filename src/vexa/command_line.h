// What one run of the transfer client `vexa` is started with: its argument
// list, environment and the file-name lookup of the stream processors, as
// CommandBuilder makes them from a TransferSpec. Starting the child is
// vexa/command.h's part.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "transfer/message_queue.h"
#include "transfer/transfer_spec.h"

namespace gw::vexa {

using VexaOption = std::string;
using StringMap = std::unordered_map<std::string, std::string>;

// What the child is started with: program, full argument list (the program
// path first) and complete environment ("NAME=value").
struct ProcExecDescription {
  std::string Path;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
};

// Copied by value; the maps and the queue are shared.
struct CommandLine {
  std::string TransferID;
  int64_t ProcessID = 0;             // set when the child starts
  std::vector<std::string> cmdArgs;  // without the executable path
  std::shared_ptr<const transfer::TransferSpec> TransferSpec;
  std::string Direction;             // "send" or "recv"
  std::string TransferProtocol;      // "stdio://" or "stdio-tar://" (description only)
  std::shared_ptr<StringMap> SourceDestinationFileLookup;
  std::shared_ptr<StringMap> EnvVariables;
  std::shared_ptr<transfer::MessageQueue> MessageCallback;
  // The source file list created for this command, empty when none; the
  // download removes exactly this file when it ends (DeleteSourceFileList).
  std::string SourceFileList;
  // The client executable and the configured passphrase (see
  // getProcExecCommand); set by the builder from the configuration.
  std::string ExecutablePath;
  std::string ConfiguredPassphrase;

  // Logs the command line (never the environment), completes
  // "ORVANE_SCP_PASS" with ConfiguredPassphrase when absent, and returns the
  // description of the child: ExecutablePath, its path followed
  // by cmdArgs, exactly one "NAME=value" per EnvVariables entry.
  ProcExecDescription getProcExecCommand();
  ProcExecDescription GetProcExecCmd() { return getProcExecCommand(); }

  // "VEXA command transfer ID - (...), process ID - (...), ..." with the
  // spec's masked text form and the lookup as map[k:v ...].
  std::string String() const;
};

}  // namespace gw::vexa
