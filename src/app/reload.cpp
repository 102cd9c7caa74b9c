#include "app/reload.h"

#include "app/runtime.h"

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

void RebuildTables(Runtime& rt) {
  engine::Engine& engine = rt.engine();
  engine.whitelist.Replace();
  std::string resolvConf = rt.settings().Current()->DizidoDUrozavaResolvConf;
  if (resolvConf.size() < 3) resolvConf = paths::ResolvConfDefault();
  engine.resolvers.store(std::make_shared<const engine::ResolverList>(engine::ResolversFromFile(resolvConf)));
  engine.zones.store(std::make_shared<const engine::RBLZoneTable>(sources::LoadRBLServices(engine)));
  if (auto st = sources::LoadWhiteDomains(engine); !st) {
    log::Warn().Msgf("Error loading whitelisted domains {}", st.error().text);
  }
  // An address given to an interface since the last load is the host's own too.
  rt.enforcement().hosts().RefreshHostAddresses();
}

Status TryLoadSettings(Runtime& rt) {
  if (Status st = rt.settings().TryLoadMemConfig(); !st) return st;
  RebuildTables(rt);
  log::Debug().Msg("Loading configuration done...");
  return {};
}

void LoadSettings(Runtime& rt) {
  const bool first = !rt.settings().Loaded();
  Status st = TryLoadSettings(rt);
  if (st) return;
  if (first) log::Fatal().Err(st.error().text).Msg("Cannot read the settings");
  log::Error().Err(st.error().text).Msg("Cannot read the settings, the previous ones stay in force");
}

void ReloadDatabases(Runtime& rt) {
  engine::Engine& engine = rt.engine();
  engine.data.BeginReload();
  log::Info().Msg("Flushing memory database");
  engine.ResetCaches();
  log::Info().Msg("Flushing Hot memory database");
  log::Info().Msg("Loading databases...");
  if (auto st = sources::LoadDataInCache(engine, rt.downloads(), rt.ipset()); !st)
    log::Error().Err(st.error().text).Msg("LoadDataInCache()");
  if (rt.settings().Current()->DizidoDUrozavaFortigateEnable == 1) {
    log::Info().Msg("Scanning Fortigate group object..");
    rt.enforcement().fortigate().FortiListScan();
  }
}

void Reload(Runtime& rt) {
  if (Status st = TryLoadSettings(rt); !st) {
    // Loading the data with the old settings would work from a half-known state, and
    // emptying the caches would unblock what they hold: keep everything in force.
    log::Error().Err(st.error().text).Msg("Cannot read the settings, reload abandoned");
    return;
  }
  ReloadDatabases(rt);
}

}  // namespace dz::app
