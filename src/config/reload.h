// What a configuration reload (SIGHUP) may change in a running gateway, and
// which keys changed between the running configuration and the files read
// again. The TLS certificate pair, the CORS origins and the node allowlist
// are taken over; every other key keeps its running value until a restart.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"

namespace gw::config {

inline constexpr std::array<std::string_view, 5> kReloadableKeys = {
    "serverconfig.cert", "serverconfig.key", "serverconfig.cors", "transferconfig.allowed_hosts",
    "transferconfig.allowed_ports"};

// The keys whose text differs (a key in only one of the two counts as
// changed; a missing key reads as ""), in key order, split by whether a
// reload takes them over.
struct ReloadChanges {
  std::vector<std::string> applied;
  std::vector<std::string> need_restart;
};
ReloadChanges CompareForReload(const Configuration& running, const Configuration& next);

// `running` with what a reload takes over from `next`: the certificate
// pair, the origins, the allowlist's texts, and their texts in Values.
Configuration WithReloadable(Configuration running, const Configuration& next);

}  // namespace gw::config
