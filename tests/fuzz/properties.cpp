// The properties reader with ${name} substitution, and the loader's typed
// readers over what it reads, against any override file. A file that loads
// must substitute on every lookup without failing (loading tried every
// value), must leave no reference behind, and must read back the same after
// being written out with escapes.
#include <exception>
#include <string>

#include "config/checks.h"
#include "config/configuration.h"
#include "config/loader.h"
#include "config/properties.h"
#include "fuzz_support.h"
#include "log/logger.h"

namespace {

using gw::config::Properties;
using gw::config::PropertiesError;

const Properties* defaults = nullptr;

std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      case ' ': case '=': case ':': case '#': case '!': out += '\\'; out += c; break;
      default: out += c;
    }
  }
  return out;
}

template <typename Fn>
void ExpectFatalOrNothing(Fn fn) {
  try {
    fn();
  } catch (const gw::log::FatalError& e) {
    FUZZ_CHECK(*e.what() != '\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gw::fuzz::QuietLog();
  defaults = new Properties(Properties::Load(GW_SOURCE_DIR "/config/default.properties"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Properties props;
  try {
    props = Properties::Parse(text);
  } catch (const PropertiesError& e) {
    FUZZ_CHECK(*e.what() != '\0');
    return 0;
  }
  std::string written;
  for (const auto& [key, value] : props.Entries()) {
    FUZZ_CHECK(props.Has(key));
    FUZZ_CHECK(props.Raw(key) == value);
    std::optional<std::string> expanded;
    try {
      expanded = props.Get(key);
    } catch (const PropertiesError& e) {
      FUZZ_CHECK(!"a loaded value failed its substitution");
    }
    FUZZ_CHECK(expanded.has_value());
    FUZZ_CHECK(expanded->find("${") == std::string::npos);
    written += Escape(key) + "=" + Escape(value) + "\n";

    ExpectFatalOrNothing([&] { gw::config::getInt(*expanded); });
    ExpectFatalOrNothing([&] { gw::config::getBool(*expanded); });
    ExpectFatalOrNothing([&] { gw::config::getArray(*expanded); });
    // Any value as either list of the node allowlist: parsed, or refused
    // naming the key.
    gw::config::TransferConfig lists;
    lists.AllowedHosts = lists.AllowedPorts = *expanded;
    ExpectFatalOrNothing([&] { gw::config::AllowedNodes(lists); });

    // A Redis store address (transferconfig.spec_store) still parses with
    // its password masked, to the same servers, user and database.
    const std::string shown = gw::config::RedactRedisAddress(*expanded);
    if (auto address = gw::config::ParseRedisAddress(*expanded)) {
      auto masked = gw::config::ParseRedisAddress(shown);
      FUZZ_CHECK(masked.has_value());
      FUZZ_CHECK(masked->auth == address->auth && masked->user == address->user);
      FUZZ_CHECK(masked->tls == address->tls && masked->master == address->master && masked->db == address->db);
      FUZZ_CHECK(masked->servers.size() == address->servers.size());
      FUZZ_CHECK(address->auth ? masked->password == "***" : shown == *expanded);
    }
  }
  // Escaped text parses back to the same table.
  Properties again;
  try {
    again = Properties::Parse(written);
  } catch (const PropertiesError&) {
    FUZZ_CHECK(!"the escaped form of a loaded file does not load");
  }
  FUZZ_CHECK(again.Entries() == props.Entries());

  // The file as the override file of the shipped defaults.
  ExpectFatalOrNothing([&] { gw::config::getServerConfig(*defaults, props); });
  ExpectFatalOrNothing([&] { gw::config::setTransferConfig(*defaults, props); });
  ExpectFatalOrNothing([&] { gw::config::setVexaConfig(*defaults, props); });
  return 0;
}
