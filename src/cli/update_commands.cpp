#include "cli/update_commands.h"

#include "app/runtime.h"

#include "app/reload.h"

#include "cli/setting_groups.h"
#include "engine/engine.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sources/localdb.h"
#include "sources/source_updater.h"

namespace dz::cli {

std::optional<int> UpdateSourcesCheck(app::Runtime& rt, const Options& o, std::ostream&) {
  engine::Engine& engine = rt.engine();
  if (!o.updateSources) return std::nullopt;
  sources::UpdateSources(engine, rt.downloads(), [&rt] { app::ReloadDatabases(rt); });
  return 0;
}

std::optional<int> QuickSetupIpsetCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                        std::ostream& err) {
  engine::Engine& engine = rt.engine();
  if (!o.quickSetupIpset) return std::nullopt;
  if (Status st = sources::CreateDB(); !st) {
    out << "Panic: Unable to create database " << st.error().text << "\n";
    return 1;
  }
  // A setup whose settings cannot be kept would leave the host half configured.
  if (!SaveInt(rt, "DizidoDUrozavaDaemon", 1, err)) return 1;
  err << "Enable Daemon Mode\n";
  if (!SaveInt(rt, "DizidoDUrozavaIpSetEnabled", 1, err)) return 1;
  err << "Enable IPset remediation mode\n";
  if (!SaveText(rt, "DizidoDUrozavaIpSetObject", "brimtapf", err)) return 1;
  err << "Set IPset object to brimtapf\n";
  if (!sources::AddDefaultDatabases(out, err)) return 1;
  err << "Updating sources...\n";
  log::SetDebug(true);
  sources::UpdateSources(engine, rt.downloads(), [&rt] { app::ReloadDatabases(rt); });
  err << "Before launching the daemon, please add whitelists using -whitelists-add\n"
      << "Whitelists are described in the README, section \"Whitelists\".\n"
      << "\n"
      << "Add the iptables rules by adding this rule\n"
      << "iptables -I INPUT -m set --match-set brimtapf src -j DROP\n"
      << "iptables -I INPUT -m set --match-set brimtapf src -j LOG --log-prefix \"SNIFFER:IN:\"\n";
  if (rt.settings().Current()->DizidoDUrozavaIPv6 == 1) {
    err << "ip6tables -I INPUT -m set --match-set brimtapf6 src -j DROP\n"
        << "ip6tables -I INPUT -m set --match-set brimtapf6 src -j LOG --log-prefix \"SNIFFER:IN:\"\n";
  }
  return 0;
}

}  // namespace dz::cli
