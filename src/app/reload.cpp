#include "app/reload.h"

#include <string>

#include "engine/cache.h"
#include "engine/hotcache.h"
#include "engine/rbl.h"
#include "engine/whitelist_table.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "remediation/fortigate.h"
#include "remediation/protected_addresses.h"
#include "sources/loader.h"
#include "sources/localdb.h"

namespace dz::app {

void RebuildTables() {
  engine::IpWhitelist().Replace();
  std::string resolvConf = settings::Current()->DizidoDUrozavaResolvConf;
  if (resolvConf.size() < 3) resolvConf = paths::ResolvConfDefault();
  engine::ReplaceResolvers(engine::ResolversFromFile(resolvConf));
  engine::ReplaceRBLZones(sources::LoadRBLServices());
  if (auto st = sources::LoadWhiteDomains(); !st) {
    log::Warn().Msgf("Error loading whitelisted domains {}", st.error().text);
  }
  // An address given to an interface since the last load is the host's own too.
  remediation::RefreshHostAddresses();
}

Status TryLoadSettings() {
  if (Status st = settings::TryLoadMemConfig(); !st) return st;
  RebuildTables();
  log::Debug().Msg("Loading configuration done...");
  return {};
}

void LoadSettings() {
  const bool first = !settings::Loaded();
  Status st = TryLoadSettings();
  if (st) return;
  if (first) log::Fatal().Err(st.error().text).Msg("Cannot read the settings");
  log::Error().Err(st.error().text).Msg("Cannot read the settings, the previous ones stay in force");
}

void ReloadDatabases() {
  sources::BeginReload();
  log::Info().Msg("Flushing memory database");
  if (auto* cache = engine::SharedSourceCache()) cache->Reset();
  engine::ResetHotCache();
  log::Info().Msg("Flushing Hot memory database");
  log::Info().Msg("Loading databases...");
  if (auto st = sources::LoadDataInCache(); !st) log::Error().Err(st.error().text).Msg("LoadDataInCache()");
  if (settings::Current()->DizidoDUrozavaFortigateEnable == 1) {
    log::Info().Msg("Scanning Fortigate group object..");
    remediation::FortiListScan();
  }
}

void Reload() {
  if (Status st = TryLoadSettings(); !st) {
    // Loading the data with the old settings would work from a half-known state, and
    // emptying the caches would unblock what they hold: keep everything in force.
    log::Error().Err(st.error().text).Msg("Cannot read the settings, reload abandoned");
    return;
  }
  ReloadDatabases();
}

}  // namespace dz::app
