/*
 * Works out what a reload changes. CompareForReload lists the keys whose text differs between two
 * configurations, and WithReloadable builds the record to go on with. Both use kReloadableKeys,
 * but WithReloadable copies the typed fields one by one, so a key added to that list needs its
 * field copied there as well.
 */
#include "config/reload.h"

#include <algorithm>

#include "config/secret.h"

namespace gw::config {
namespace {

bool Reloadable(std::string_view key) {
  return std::find(kReloadableKeys.begin(), kReloadableKeys.end(), key) != kReloadableKeys.end();
}

const std::string& TextOf(const Configuration& config, const std::string& key) {
  // Static, so the returned reference stays valid for a key that Values lacks.
  static const std::string kMissing;
  auto it = config.Values.find(key);
  return it == config.Values.end() ? kMissing : it->second;
}

}  // namespace

ReloadChanges CompareForReload(const Configuration& running, const Configuration& next) {
  std::vector<std::string> keys;
  for (const auto& [key, text] : running.Values) keys.push_back(key);
  for (const auto& [key, text] : next.Values) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  // unique drops only neighbouring duplicates, hence the sort; a key in both maps is listed twice
  // until here.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  ReloadChanges changes;
  for (std::string& key : keys) {
    if (TextOf(running, key) == TextOf(next, key)) continue;
    (Reloadable(key) ? changes.applied : changes.need_restart).push_back(std::move(key));
  }
  // A secret read from a file or a credential changes with the file, while
  // every key's text stays.
  const auto secret_changed = [&](const SecretSetting& setting, const std::string& was, const std::string& now) {
    const std::string key(setting.key);
    // The key may already be listed because its own text changed; it must not appear twice.
    if (was == now || std::find(changes.need_restart.begin(), changes.need_restart.end(), key) !=
                          changes.need_restart.end()) {
      return;
    }
    // Inserted at its sorted place to keep the list in key order.
    changes.need_restart.insert(std::lower_bound(changes.need_restart.begin(), changes.need_restart.end(), key), key);
  };
  secret_changed(kScpPassphrase, running.TransferConfig.ScpPassphrase, next.TransferConfig.ScpPassphrase);
  secret_changed(kSpecStorePassword, running.TransferConfig.SpecStorePassword, next.TransferConfig.SpecStorePassword);
  return changes;
}

// `running` is a copy, so the caller's record stays as it was.
Configuration WithReloadable(Configuration running, const Configuration& next) {
  running.ServerConfig.Cert = next.ServerConfig.Cert;
  running.ServerConfig.Key = next.ServerConfig.Key;
  running.ServerConfig.Cors = next.ServerConfig.Cors;
  running.TransferConfig.AllowedHosts = next.TransferConfig.AllowedHosts;
  running.TransferConfig.AllowedPorts = next.TransferConfig.AllowedPorts;
  for (std::string_view key : kReloadableKeys) {
    auto it = next.Values.find(key);
    if (it == next.Values.end()) {
      // A key gone from `next` must leave the copy too, or a later comparison would still see its
      // old text.
      if (auto old = running.Values.find(key); old != running.Values.end()) running.Values.erase(old);
    } else {
      running.Values.insert_or_assign(std::string(key), it->second);
    }
  }
  return running;
}

}  // namespace gw::config
