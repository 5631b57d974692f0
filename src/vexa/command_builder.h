// Turns one TransferSpec and the gateway configuration into a CommandLine: the
// client's argument list, the environment that carries the credentials and
// the file-name lookup of the stream processors. Two fixed sequences of
// steps, one per direction; a step that finds the spec unusable throws
// transfer::ServiceError and the build is abandoned.
//
//   auto builder = vexa::NewComandBuilder(spec, config);
//   builder.BuildDownloadTransferCmdArgs();
//   vexa::Command cmd = vexa::PrepareCommand(builder.command(), executor);
#pragma once

#include <memory>
#include <string>

#include "base/assert.h"
#include "config/configuration.h"
#include "transfer/transfer_spec.h"
#include "vexa/command_line.h"

namespace gw::vexa {

class CommandBuilder {
 public:
  // `config` must outlive the builder.
  CommandBuilder(CommandLine command, const config::Configuration& config)
      : cmd_(std::move(command)), config_(config) {}

  // The upload / download sequence; return the builder.
  CommandBuilder& BuildUploadTransferCmdArgs();
  CommandBuilder& BuildDownloadTransferCmdArgs();

  // The steps, each appending its option and value when its condition holds.
  CommandBuilder& SetManagementPort();
  CommandBuilder& SetUserString();
  CommandBuilder& SetVexaDirection();
  CommandBuilder& SetVexaLogging();
  CommandBuilder& SetVexaAuthentication();
  CommandBuilder& SetVexaCipherAlgo();
  CommandBuilder& SetVexaEar();
  CommandBuilder& SetVexaCookie();
  CommandBuilder& SetVexaCreateDir();
  CommandBuilder& SetVexaWispPort();
  CommandBuilder& SetVexaMinRateKbps();
  CommandBuilder& SetVexaTargetRateKbps();
  CommandBuilder& SetVexaRatePolicy();
  CommandBuilder& SetVexaRemoteHost();
  CommandBuilder& SetVexaRemoteUser();
  CommandBuilder& SetVexaResume();
  CommandBuilder& SetVexaSSHPort();
  CommandBuilder& SetTags();
  CommandBuilder& SetPaths();
  CommandBuilder& SetOverwritePolicy();
  CommandBuilder& SetTransferProtocol();
  CommandBuilder& SetVexaDestinationRoot();
  // Appends an option and its value (used by no build sequence).
  CommandBuilder& SetCmdArgs(const VexaOption& option, const std::string& value);

  // The command under construction.
  const CommandLine& command() const { return cmd_; }

 private:
  const transfer::TransferSpec& spec() const {
    GW_ASSERT(cmd_.TransferSpec != nullptr, "a command is built from its transfer spec");
    return *cmd_.TransferSpec;
  }
  void Append(std::string arg) { cmd_.cmdArgs.push_back(std::move(arg)); }
  // Literals are built in place rather than moved from a temporary: in a
  // Release build GCC 12 reports a false -Warray-bounds on moving a temporary
  // string longer than its small-string buffer (it keeps the unreachable
  // small-string copy path of the move constructor).
  void Append(const char* arg) { cmd_.cmdArgs.emplace_back(arg); }
  [[noreturn]] void Throw(const char* operation, int64_t status) const;

  CommandLine cmd_;
  const config::Configuration& config_;
};

// A builder whose CommandLine carries the spec's id and (a copy of) the spec,
// new empty lookup and environment maps, a new message queue, and the
// client executable and passphrase of `config`, which must outlive it.
CommandBuilder NewComandBuilder(std::shared_ptr<const transfer::TransferSpec> spec,
                                const config::Configuration& config);
CommandBuilder NewComandBuilder(const transfer::TransferSpec& spec, const config::Configuration& config);

}  // namespace gw::vexa
