/*
 * Builds the client's command line step by step: each step reads the spec or the configuration,
 * appends arguments or fills the maps of cmd_, and returns the builder so that calls chain.
 * Arguments end up in the order of the calls, so a sequence decides where the positional ones
 * stand. SetVexaDirection must run before SetPaths, which branches on the direction it stores.
 * Passwords, tokens and passphrases go into the environment map because getProcExecCommand logs
 * the argument list.
 */
#include "vexa/command_builder.h"

#include "log/logger.h"
#include "wire/base64.h"
#include "transfer/json.h"
#include "transfer/service_error.h"
#include "transfer/tags.h"
#include "vexa/caps.h"
#include "vexa/path_text.h"
#include "vexa/source_file_list.h"

namespace gw::vexa {
namespace {

constexpr const char* kBuildError = "Error in building vexa command from transfer spec";

// An unknown or empty value gives "0", so SetVexaResume can append "-k" unconditionally;
// "full_checksum" gives "-k 3". The strings are static because a reference to them is returned.
const std::string& ResumeLevel(const std::string& resume) {
  static const std::string kNone = "0", kAttributes = "1", kSparse = "2", kFull = "3";
  if (resume == "attributes") return kAttributes;
  if (resume == "sparse_checksum") return kSparse;
  if (resume == "full_checksum") return kFull;
  return kNone;
}

}  // namespace

// The spec must not be null, as its ID is read at once. The maps and the queue are allocated here,
// so two builders made by separate calls do not share them, while copies of one CommandLine do.
CommandBuilder NewComandBuilder(std::shared_ptr<const transfer::TransferSpec> spec,
                                const config::Configuration& config) {
  CommandLine cmd;
  // Has to come before the move in the next statement, which leaves spec null.
  cmd.TransferID = spec->ID;
  cmd.TransferSpec = std::move(spec);
  cmd.SourceDestinationFileLookup = std::make_shared<StringMap>();
  cmd.EnvVariables = std::make_shared<StringMap>();
  cmd.MessageCallback = std::make_shared<transfer::MessageQueue>();
  cmd.ExecutablePath = config.VexaConfig.ExecutablePath;
  cmd.ConfiguredPassphrase = config.TransferConfig.ScpPassphrase;
  return CommandBuilder(std::move(cmd), config);
}

CommandBuilder NewComandBuilder(const transfer::TransferSpec& spec, const config::Configuration& config) {
  return NewComandBuilder(std::make_shared<const transfer::TransferSpec>(spec), config);
}

// Since this never returns, a step needs no return after it and may rely on its check from there
// on.
void CommandBuilder::Throw(const char* operation, int64_t status) const {
  throw transfer::ServiceError(kBuildError, operation)
      .HTTPStatusCode(status)
      .Parameters("transferSpec", transfer::ToText(spec()));
}

// SetPaths can stand early here because for "send" it only fills the lookup and appends nothing.
// The list ends with the protocol followed by the destination root.
CommandBuilder& CommandBuilder::BuildUploadTransferCmdArgs() {
  return SetManagementPort()
      .SetUserString()
      .SetVexaDirection()
      .SetPaths()
      .SetVexaLogging()
      .SetVexaAuthentication()
      .SetVexaCipherAlgo()
      .SetVexaEar()
      .SetVexaCookie()
      .SetVexaCreateDir()
      .SetVexaWispPort()
      .SetVexaMinRateKbps()
      .SetVexaTargetRateKbps()
      .SetVexaRatePolicy()
      .SetVexaRemoteHost()
      .SetVexaRemoteUser()
      .SetVexaResume()
      .SetVexaSSHPort()
      .SetTags()
      .SetOverwritePolicy()
      .SetTransferProtocol()
      .SetVexaDestinationRoot();
}

// For "recv" SetPaths appends the sources or a "--file-list" option, so it comes late, directly
// before the protocol that closes the list.
CommandBuilder& CommandBuilder::BuildDownloadTransferCmdArgs() {
  return SetManagementPort()
      .SetUserString()
      .SetVexaDirection()
      .SetVexaLogging()
      .SetVexaAuthentication()
      .SetVexaCipherAlgo()
      .SetVexaDirection()  // the download list carries "--mode" twice
      .SetVexaEar()
      .SetVexaCookie()
      .SetVexaWispPort()
      .SetVexaMinRateKbps()
      .SetVexaTargetRateKbps()
      .SetVexaRatePolicy()
      .SetVexaRemoteHost()
      .SetVexaRemoteUser()
      .SetVexaResume()
      .SetVexaSSHPort()
      .SetTags()
      .SetPaths()
      .SetTransferProtocol();
}

CommandBuilder& CommandBuilder::SetManagementPort() {
  const int64_t port = config_.TransferConfig.ManagementServerPort;
  // A port of 0 or below adds no "-M". SetUserString tests the same condition, so "-M" and "-u"
  // appear together or not at all.
  if (port > 0) {
    Append("-M");
    Append(std::to_string(port));
  }
  Append("--no-mgmt-port-files");
  return *this;
}

CommandBuilder& CommandBuilder::SetUserString() {
  if (config_.TransferConfig.ManagementServerPort <= 0) return *this;
  std::string user;
  try {
    user = json::Writer().BeginObject().Key("transferID").String(cmd_.TransferID).EndObject().Take();
  } catch (const std::exception&) {
    throw transfer::ServiceError("Internal Error in building vexa command from transfer spec",
                                 "Build VEXA command - User String")
        .HTTPStatusCode(500)
        .Parameters("transferSpec", transfer::ToText(spec()));
  }
  Append("-u");
  Append(std::move(user));
  return *this;
}

CommandBuilder& CommandBuilder::SetVexaDirection() {
  if (base::IsBlankText(spec().Direction)) Throw("Build VEXA command - 'direction' missing in payload", 400);
  // Anything but the exact text "send" counts as "recv". SetPaths later branches on this stored
  // value, not on the spec's own.
  cmd_.Direction = spec().Direction == "send" ? "send" : "recv";
  Append("--mode");
  Append(cmd_.Direction);
  return *this;
}

CommandBuilder& CommandBuilder::SetVexaLogging() {
  const auto& vexa = config_.VexaConfig;
  if (!vexa.DebugEnabled) return *this;
  Append("-DDD");
  if (!vexa.LogDir.empty()) {
    Append("-L");
    Append(vexa.LogDir);
  }
  return *this;
}

// Both "token" and "public" pass the configured private key, and "token" also needs a token in the
// spec. Any other value, an empty one included, means password login. The password then occupies
// ORVANE_SCP_PASS, so getProcExecCommand adds the configured passphrase only for the two key-based
// kinds.
CommandBuilder& CommandBuilder::SetVexaAuthentication() {
  const auto& s = spec();
  auto& env = *cmd_.EnvVariables;
  if (s.Authentication == "token" || s.Authentication == "public") {
    Append("-i");
    Append(config_.VexaConfig.PrivateKeyPath);
    if (s.Authentication == "token") {
      if (base::IsBlankText(s.Token)) Throw("Build VEXA command - Authentication token missing in payload", 400);
      env["ORVANE_SCP_TOKEN"] = s.Token;
    }
    return *this;
  }
  if (base::IsBlankText(s.RemotePassword)) Throw("Build VEXA command - Authentication mechanism missing in payload", 400);
  env["ORVANE_SCP_PASS"] = s.RemotePassword;
  return *this;
}

CommandBuilder& CommandBuilder::SetVexaCipherAlgo() {
  const std::string& cipher = spec().Cipher;
  if (cipher.empty()) return *this;
  Append("-c");
  Append(cipher == "aes-128" || cipher == "aes-192" || cipher == "aes-256" ? cipher : "none");
  return *this;
}

// A passphrase that is not blank is what switches this on. Files are encrypted for "send" and
// decrypted for any other direction, the same split that SetVexaDirection makes.
CommandBuilder& CommandBuilder::SetVexaEar() {
  const auto& s = spec();
  if (base::IsBlankText(s.ContentProtectionPassphrase)) return *this;
  Append("--file-crypt");
  Append(s.Direction == "send" ? "encrypt" : "decrypt");
  (*cmd_.EnvVariables)["ORVANE_SCP_FILEPASS"] = s.ContentProtectionPassphrase;
  return *this;
}

CommandBuilder& CommandBuilder::SetVexaCookie() {
  if (!base::IsBlankText(spec().Cookie)) (*cmd_.EnvVariables)["ORVANE_SCP_COOKIE"] = std::string(base::TrimSpace(spec().Cookie));
  return *this;
}

CommandBuilder& CommandBuilder::SetVexaCreateDir() {
  if (spec().CreateDir) Append("-d");
  return *this;
}

CommandBuilder& CommandBuilder::SetVexaWispPort() {
  if (spec().WispPort != 0) return SetCmdArgs("-O", std::to_string(spec().WispPort));
  return *this;
}

// Zero stands for a rate the spec does not set, so no option is added; any other value goes
// through the configured cap first.
CommandBuilder& CommandBuilder::SetVexaMinRateKbps() {
  if (spec().MinRateKbps != 0) return SetCmdArgs("-m", std::to_string(CapMinTransferRate(config_.TransferConfig, spec().MinRateKbps)));
  return *this;
}

CommandBuilder& CommandBuilder::SetVexaTargetRateKbps() {
  if (spec().TargetRateKbps != 0) return SetCmdArgs("-l", std::to_string(CapTargetRate(config_.TransferConfig, spec().TargetRateKbps)));
  return *this;
}

CommandBuilder& CommandBuilder::SetVexaRatePolicy() {
  if (!base::IsBlankText(spec().RatePolicy)) return SetCmdArgs("--policy", CapTransferPolicy(config_.TransferConfig, spec().RatePolicy));
  return *this;
}

CommandBuilder& CommandBuilder::SetVexaRemoteHost() {
  if (!base::IsBlankText(spec().RemoteHost)) return SetCmdArgs("--host", spec().RemoteHost);
  return *this;
}

CommandBuilder& CommandBuilder::SetVexaRemoteUser() {
  if (!base::IsBlankText(spec().RemoteUser)) return SetCmdArgs("--user", spec().RemoteUser);
  return *this;
}

CommandBuilder& CommandBuilder::SetVexaResume() { return SetCmdArgs("-k", ResumeLevel(spec().Resume)); }

CommandBuilder& CommandBuilder::SetVexaSSHPort() {
  if (spec().SSHPort != 0) return SetCmdArgs("-P", std::to_string(spec().SSHPort));
  return *this;
}

CommandBuilder& CommandBuilder::SetTags() {
  if (spec().Tags.is_null()) return *this;
  std::string tags;
  // Stays in the warning when the length alone was the reason.
  std::string failure = "<nil>";
  bool failed = false;
  try {
    tags = transfer::TagsToJson(spec().Tags);
  } catch (const std::exception& e) {
    failure = e.what();
    failed = true;
  }
  // Tags that cannot be serialised or are too long are dropped with a warning, and the build goes
  // on. The length tested is that of the JSON before base64, which adds about a third: 3000 bytes
  // become 4000 characters.
  if (failed || !transfer::TagsFitCommandLine(tags.size())) {
    log::With("transferID", cmd_.TransferID)
        .Warn(Format("Ignoring '--tags64' in building VEXA command. File metadata tags received is greated than 4k "
                     "bytes OR error found during Marshalling. Tags with length (%v). Error Message (%v)",
                     tags.size(), failure));
    return *this;
  }
  return SetCmdArgs("--tags64", base64::Encode(tags));
}

CommandBuilder& CommandBuilder::SetPaths() {
  const auto& s = spec();
  if (s.Path.empty()) Throw("Build VEXA command - 'paths' missing in payload", 400);
  cmd_.TransferProtocol = s.Path.size() == 1 ? "stdio://" : "stdio-tar://";
  auto& lookup = *cmd_.SourceDestinationFileLookup;
  if (cmd_.Direction == "recv") {
    std::string paths_json;
    try {
      // The JSON serves only to measure the list and is not passed to the child.
      paths_json = transfer::ToJson(s.Path);
    } catch (const std::exception&) {
      Throw("Invalid Path array. Error in unmarshalling 'paths' in payload to byte array", 400);
    }
    if (paths_json.size() > kMaxPathsJsonOnCommandLine) {
      // The return below skips the loop, so the sources reach the child either through the file or
      // as arguments, not both.
      cmd_.SourceFileList = CreateSourceFileListForDownload(config_.TransferConfig.SourceFileListTmpDir, s.ID, s.SourceRoot, s.Path, lookup);
      return SetCmdArgs("--file-list", cmd_.SourceFileList);
    }
    const std::string_view root = base::TrimSpace(s.SourceRoot);
    for (const auto& path : s.Path) {
      const std::string_view source = base::TrimSpace(path.Source);
      // With root "/data" and source "in/a.txt" the argument is "/data/in/a.txt", while the lookup
      // maps "a.txt" to "in/a.txt", without the root. A later source with the same last element
      // replaces the earlier entry.
      Append(SafePositional(JoinPath(root, source)));
      lookup[LastElement(source)] = std::string(source);
    }
  } else if (cmd_.Direction == "send") {
    // Unlike in a download, the key is the whole trimmed source and the value its destination.
    for (const auto& path : s.Path) {
      lookup[std::string(base::TrimSpace(path.Source))] = std::string(base::TrimSpace(path.Destination));
    }
  }
  return *this;
}

CommandBuilder& CommandBuilder::SetOverwritePolicy() {
  Append("--overwrite=always");
  return *this;
}

CommandBuilder& CommandBuilder::SetTransferProtocol() {
  if (spec().Path.empty()) Throw("Build VEXA command - 'paths' missing in payload", 400);
  Append("stdio-tar://");
  return *this;
}

CommandBuilder& CommandBuilder::SetVexaDestinationRoot() {
  const std::string& requested = spec().DestinationRoot;
  // A blank request falls back to the configured root. Both candidates are existing strings, so
  // the reference binds without a copy.
  const std::string& root = base::IsBlankText(requested) ? config_.VexaConfig.DestinationRoot : requested;
  Append(SafePositional(std::string(base::TrimSpace(root))));
  return *this;
}

CommandBuilder& CommandBuilder::SetCmdArgs(const VexaOption& option, const std::string& value) {
  Append(option);
  Append(value);
  return *this;
}

}  // namespace gw::vexa
