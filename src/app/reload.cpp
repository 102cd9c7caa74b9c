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
}

void LoadSettings() {
  settings::LoadMemConfig();
  RebuildTables();
  log::Debug().Msg("Loading configuration done...");
}

void ReloadDatabases() {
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
  LoadSettings();
  ReloadDatabases();
}

}  // namespace dz::app
