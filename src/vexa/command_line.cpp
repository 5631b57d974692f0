/*
 * Turns a finished CommandLine into the description the child is spawned from, and into text for
 * logs. getProcExecCommand belongs after the builder's steps and is not read-only: it may add an
 * entry to the environment map, which copies of the command share.
 */
#include "vexa/command_line.h"

#include <map>

#include "base/format.h"
#include "log/logger.h"

namespace gw::vexa {
namespace {

// An unordered_map has no fixed order, so entries are sorted by key: b=2 and a=1 give "map[a:1
// b:2]". A null map reads like an empty one, "map[]".
std::string MapText(const StringMap* map) {
  std::string out = "map[";
  if (map) {
    std::map<std::string, std::string> sorted(map->begin(), map->end());
    bool first = true;
    for (const auto& [k, v] : sorted) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + v;
    }
  }
  return out + "]";
}

}  // namespace

ProcExecDescription CommandLine::getProcExecCommand() {
  ProcExecDescription d;
  d.Path = ExecutablePath;
  std::string list = "[";
  for (size_t i = 0; i < cmdArgs.size(); ++i) list += (i ? " " : "") + cmdArgs[i];
  list += "]";
  log::With("transferID", TransferID).Info(Format("Building exec command %v %v \n\n", d.Path, list));
  // By convention the first argument a program receives is its own path.
  d.Args.push_back(d.Path);
  d.Args.insert(d.Args.end(), cmdArgs.begin(), cmdArgs.end());
  if (!EnvVariables) EnvVariables = std::make_shared<StringMap>();
  // A password stored by SetVexaAuthentication wins over the configured one.
  if (!EnvVariables->contains("ORVANE_SCP_PASS")) {
    (*EnvVariables)["ORVANE_SCP_PASS"] = ConfiguredPassphrase;
  }
  for (const auto& [name, value] : *EnvVariables) d.Env.push_back(name + "=" + value);
  return d;
}

std::string CommandLine::String() const {
  const std::string spec = TransferSpec ? transfer::ToText(*TransferSpec) : "<nil>";
  return Format(
      "VEXA command transfer ID - (%v), process ID - (%v), transfer spec - (%v), direction - (%v), transfer "
      "protocol (%v), source destn file lookup (%v)",
      TransferID, ProcessID, spec, Direction, TransferProtocol, MapText(SourceDestinationFileLookup.get()));
}

}  // namespace gw::vexa
