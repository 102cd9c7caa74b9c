#include "app/reload.h"

#include <string>

#include "engine/engine.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "remediation/fortigate.h"
#include "remediation/protected_addresses.h"
#include "sources/loader.h"
#include "sources/localdb.h"

namespace dz::app {

void RebuildTables(engine::Engine& engine) {
  engine.whitelist.Replace();
  std::string resolvConf = settings::Current()->DizidoDUrozavaResolvConf;
  if (resolvConf.size() < 3) resolvConf = paths::ResolvConfDefault();
  engine.resolvers.store(std::make_shared<const engine::ResolverList>(engine::ResolversFromFile(resolvConf)));
  engine.zones.store(std::make_shared<const engine::RBLZoneTable>(sources::LoadRBLServices(engine)));
  if (auto st = sources::LoadWhiteDomains(engine); !st) {
    log::Warn().Msgf("Error loading whitelisted domains {}", st.error().text);
  }
  // An address given to an interface since the last load is the host's own too.
  remediation::RefreshHostAddresses();
}

Status TryLoadSettings(engine::Engine& engine) {
  if (Status st = settings::TryLoadMemConfig(); !st) return st;
  RebuildTables(engine);
  log::Debug().Msg("Loading configuration done...");
  return {};
}

void LoadSettings(engine::Engine& engine) {
  const bool first = !settings::Loaded();
  Status st = TryLoadSettings(engine);
  if (st) return;
  if (first) log::Fatal().Err(st.error().text).Msg("Cannot read the settings");
  log::Error().Err(st.error().text).Msg("Cannot read the settings, the previous ones stay in force");
}

void ReloadDatabases(engine::Engine& engine) {
  engine.data.BeginReload();
  log::Info().Msg("Flushing memory database");
  engine.ResetCaches();
  log::Info().Msg("Flushing Hot memory database");
  log::Info().Msg("Loading databases...");
  if (auto st = sources::LoadDataInCache(engine); !st)
    log::Error().Err(st.error().text).Msg("LoadDataInCache()");
  if (settings::Current()->DizidoDUrozavaFortigateEnable == 1) {
    log::Info().Msg("Scanning Fortigate group object..");
    remediation::FortiListScan();
  }
}

void Reload(engine::Engine& engine) {
  if (Status st = TryLoadSettings(engine); !st) {
    // Loading the data with the old settings would work from a half-known state, and
    // emptying the caches would unblock what they hold: keep everything in force.
    log::Error().Err(st.error().text).Msg("Cannot read the settings, reload abandoned");
    return;
  }
  ReloadDatabases(engine);
}

}  // namespace dz::app
