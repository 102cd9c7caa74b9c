#include "cli/commands.h"

#include <unistd.h>

#include <net/if.h>

#include <functional>
#include <optional>
#include <ostream>
#include <span>

#include "app/daemon.h"
#include "app/reload.h"
#include "app/runtime.h"
#include "cli/bouncer_feed.h"
#include "cli/db_commands.h"
#include "cli/engine_commands.h"
#include "cli/firewall_commands.h"
#include "cli/firewall_reports.h"
#include "cli/geoip_command.h"
#include "cli/option_values.h"
#include "cli/options.h"
#include "cli/remediation_commands.h"
#include "cli/reports.h"
#include "cli/setting_groups.h"
#include "cli/update_commands.h"
#include "cli/usage.h"
#include "platform/log.h"
#include "platform/pidfile.h"
#include "platform/settings.h"
#include "sources/cybercrime_feed.h"
#include "sources/localdb.h"

namespace dz::cli {
namespace {

// A check's outcome: an exit status ends the run, nullopt lets the next check run.
using Outcome = std::optional<int>;

struct Context {
  app::Runtime& rt;
  const Options& o;
  const std::string& program;
  std::ostream& out;
  std::ostream& err;
};

void ApplyRunSwitches(app::Runtime& rt, const std::vector<std::string>& args, std::ostream& err) {
  if (args.size() < 2) return;
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  if (joined.find("--verbose") != std::string::npos) {
    err << "Verbose mode...\n";
    log::SetDebug(true);
  }
  if (joined.find("--force") != std::string::npos) {
    err << "Force mode...\n";
    rt.settings().switches.force = true;
  }
}

// The version and help commands create the local database when it is missing; a
// failure is reported and the command still succeeds.
void CreateLocalDb(std::ostream& err) {
  if (auto st = sources::CreateDB(); !st) err << st.error().text << "\n";
}

// Commands recognised by the whole first argument alone.
Outcome Positional(app::Runtime& rt, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err) {
  if (args.size() < 2) return std::nullopt;
  const std::string& first = args[1];
  if (first == "--version" || first == "-V" || first == "-v") {
    out << "Version: " << DZ_VERSION << "\n";
    CreateLocalDb(err);
    return 0;
  }
  if (first == "-h") {
    CreateLocalDb(err);
    customUsage(args[0], err);
    return 0;
  }
  if (first == "--help") {
    customUsage(args[0], err);
    CreateLocalDb(err);
    return 0;
  }
  if (first == "--cybercrime-export" || first == "--cybercrime-update") {
    if (!log::OpenLogs(*rt.settings().Current())) return 1;
    if (first == "--cybercrime-export") {
      sources::CyberCrimeIPSetImport(rt.engine(), rt.ipset());
    } else {
      sources::CyberCrimeIPFeedUpdate(rt.settings(), rt.downloads());
    }
    return 0;
  }
  if (first == "add") return BouncerAdd(rt, args, err);
  if (first == "del") return BouncerDel(rt, args, err);
  if (first == "bouncer-feed") return BouncerFeed(rt, STDIN_FILENO, err);
  return std::nullopt;
}

// A setting group that changed something ends the run with its report, after
// reloading the settings.
Outcome GroupCheck(app::Runtime& rt, bool changed, void (*report)(app::Runtime&, std::ostream&),
                   std::ostream& out) {
  if (!changed) return std::nullopt;
  rt.settings().LoadMemConfig();
  report(rt, out);
  return 0;
}

// An area's report on request, followed by an empty line.
Outcome ReportCheck(app::Runtime& rt, bool asked, void (*report)(app::Runtime&, std::ostream&),
                    const Context& c) {
  if (!asked) return std::nullopt;
  rt.settings().LoadMemConfig();
  report(rt, c.out);
  c.out.flush();
  c.err << "\n";
  return 0;
}

Outcome StoreAndEnd(app::Runtime& rt, const char* key, int64_t value, const char* message,
                    std::ostream& err) {
  if (!SaveInt(rt, key, value, err)) return 1;
  err << message << "\n";
  return 0;
}

Outcome CheckInterface(const Context& c) {
  if (CharCount(c.o.interface) <= 1) return std::nullopt;
  if (if_nametoindex(c.o.interface.c_str()) == 0) {
    c.out << "Unable to set configuration: Listen interface [" << c.o.interface << "] does not exists\n";
    return 1;
  }
  if (!c.rt.settings().SET_INFO_STR("DizidoDUrozavaInterface", c.o.interface)) {
    c.out << "Unable to set configuration: Listen interface [" << c.o.interface << "]\n";
    return 1;
  }
  return std::nullopt;
}

Outcome OpenLogs(const Context& c) {
  if (!log::OpenLogs(*c.rt.settings().Current())) {
    c.out << "Panic: Unable to initilize log\n";
    return 1;
  }
  return std::nullopt;
}

// The checks in their fixed order; the first that returns a status ends the run.
Outcome RunChecks(app::Runtime& rt, const Context& c) {
  const Options& o = c.o;
  std::ostream& err = c.err;
  const std::function<Outcome()> checks[] = {
      [&]() -> Outcome {  // version
        if (!o.version) return std::nullopt;
        c.out << "Version: " << DZ_VERSION << "\n";
        CreateLocalDb(err);
        return 0;
      },
      [&]() -> Outcome {
        if (o.debug) log::SetDebug(true);
        return std::nullopt;
      },
      [&]() -> Outcome {
        if (o.limit > 0) c.rt.settings().switches.importLimit = o.limit;
        return std::nullopt;
      },
      [&]() -> Outcome {
        if (o.trace) log::SetTrace(true);
        return std::nullopt;
      },
      [&]() -> Outcome {
        if (o.fortigateVerbose) c.rt.settings().switches.fortigateVerbose = true;
        return std::nullopt;
      },
      [&] { return PostgresStatusCheck(c.rt, o, c.out, err); },
      [&] { return PfSenseStatusCheck(rt, o, c.out); },
      [&] { return PfSenseAddCheck(rt, o, c.out, err); },
      [&] { return PfSenseListCheck(rt, o, c.out, err); },
      [&] { return PfSenseCleanCheck(rt, o, err); },
      [&] { return PfSenseDelCheck(rt, o, err); },
      [&] { return PfSenseResetCheck(rt, o, c.out, err); },
      [&] { return FortigateStatusCheck(rt, o, c.out, err); },
      [&] { return ReportCheck(rt, o.geoipStatus, GeoIPHelp, c); },
      [&] { return ReportCheck(rt, o.logStatus, syslogConfig, c); },
      [&] { return WhitelistAddDomainCheck(o, c.out, err); },
      [&] { return WhitelistDelDomainCheck(o, c.out, err); },
      [&] { return FortigateCleanCheck(rt, o, err); },
      [&] { return GeoIPTestCheck(c.rt, o, c.out, err); },
      [&] { return FortigateAddCheck(rt, o, err); },
      [&] { return FortigateDelCheck(rt, o, err); },
      [&] { return FortigateListCheck(rt, o, c.out, err); },
      [&] { return GroupCheck(rt, GroupP(rt, o, err), PFSenseRemediationHelp, c.out); },
      [&] { return GroupCheck(rt, GroupB(rt, o, err), bufferConfig, c.out); },
      [&] { return GroupCheck(rt, GroupH(rt, o, err), HTTPRouterHelp, c.out); },
      [&] { return GroupCheck(rt, GroupL(rt, o, err), LogConfig, c.out); },
      [&] { return GroupCheck(rt, GroupS(rt, o, err), syslogConfig, c.out); },
      [&] { return GroupCheck(rt, GroupG(rt, o, err), GeoIPHelp, c.out); },
      [&] { return GroupCheck(rt, GroupF(rt, o, err), FortigateRemediationHelp, c.out); },
      [&] { return GroupCheck(rt, GroupX(rt, o, err), ProxMoxRemediationHelp, c.out); },
      [&] { return GroupCheck(rt, GroupN(rt, o, err), NftRemediationHelp, c.out); },
      [&] { return GroupCheck(rt, GroupXdp(rt, o, err), XdpRemediationHelp, c.out); },
      [&]() -> Outcome {
        const GroupOutcome crowdsec = GroupC(rt, o, err);
        if (crowdsec == GroupOutcome::Refused) return 1;
        return GroupCheck(rt, crowdsec == GroupOutcome::Changed, CrowdSecRemediationHelp, c.out);
      },
      [&]() -> Outcome {
        if (!o.proxmoxStatus) return std::nullopt;
        rt.settings().LoadMemConfig();
        ProxMoxRemediationHelp(rt, c.out);
        return 0;
      },
      [&] { return GeoIPUpdateCheck(rt, o, err); },
      [&]() -> Outcome {
        if (o.debugHeaders) c.rt.settings().switches.downloadHeaders = true;
        return std::nullopt;
      },
      [&]() -> Outcome { return o.stop ? Outcome(pidfile::StopDaemon(c.out, err)) : std::nullopt; },
      [&]() -> Outcome { return o.reload ? Outcome(pidfile::ReloadDaemon(c.out, err)) : std::nullopt; },
      [&]() -> Outcome {
        if (CharCount(o.resolvconf) <= 3) return std::nullopt;
        rt.settings().Update([&](settings::Config& cfg) { cfg.DizidoDUrozavaResolvConf = o.resolvconf; });
        SaveText(rt, "DizidoDUrozavaResolvConf", o.resolvconf, err);
        return std::nullopt;
      },
      [&]() -> Outcome {
        if (o.dnsTimeout <= 0) return std::nullopt;
        if (!SaveInt(rt, "DizidoDUrozavaDNSTimeOut", o.dnsTimeout, err)) return 1;
        err << "Set DNS timeout to " << o.dnsTimeout << " second(s)\n";
        return 0;
      },
      [&] { return QuickDefaultsCheck(o, c.out, err); },
      [&]() -> Outcome {
        if (o.packetsTimeout > 0) SaveInt(rt, "DizidoDUrozavaPacketTimeOut", o.packetsTimeout, err);
        return std::nullopt;
      },
      [&]() -> Outcome {
        if (o.updateSchedule > 0) SaveInt(rt, "DizidoDUrozavaUpdateSchedule", o.updateSchedule, err);
        return std::nullopt;
      },
      [&] { return ProxmoxBulkCheck(rt, o, c.out, err); },
      [&] { return ProxmoxDelCheck(rt, o, c.out, err); },
      [&] { return ProxmoxListCheck(rt, o, c.out, err); },
      [&] { return ProxmoxAddCheck(rt, o, c.out, err); },
      [&] { return ProxmoxScanCheck(rt, o, c.out, err); },
      [&]() -> Outcome {
        if (!o.disablePcap) return std::nullopt;
        return StoreAndEnd(rt, "DizidoDUrozavaDisablePCAP", 1, "Disable Capture packets", err);
      },
      [&]() -> Outcome {
        if (!o.enablePcap) return std::nullopt;
        return StoreAndEnd(rt, "DizidoDUrozavaDisablePCAP", 0, "Enable Capture packets", err);
      },
      [&]() -> Outcome {
        if (!o.enableIpv6) return std::nullopt;
        return StoreAndEnd(rt, "DizidoDUrozavaIPv6", 1, "Enable IPv6", err);
      },
      [&]() -> Outcome {
        if (!o.disableIpv6) return std::nullopt;
        return StoreAndEnd(rt, "DizidoDUrozavaIPv6", 0, "Disable IPv6", err);
      },
      [&] { return EnableIpsetCheck(rt, o, err); },
      [&] { return IpsetAddCheck(rt, o, err); },
      [&] { return IpsetObjectCheck(rt, o, err); },
      [&] { return IpsetTimeoutCheck(rt, o, err); },
      [&]() -> Outcome {
        if (!o.disableIpset) return std::nullopt;
        return StoreAndEnd(rt, "DizidoDUrozavaIpSetEnabled", 0, "Disable IPset remediation mode", err);
      },
      [&]() -> Outcome {
        if (!o.help) return std::nullopt;
        customUsage(c.program, err);
        return 0;
      },
      [&]() -> Outcome {
        if (!o.daemon) return std::nullopt;
        return StoreAndEnd(rt, "DizidoDUrozavaDaemon", 1, "Enable Daemon Mode", err);
      },
      [&]() -> Outcome {
        if (!o.proxyDisable) return std::nullopt;
        return StoreAndEnd(rt, "DizidoDUrozavaNoProxy", 1, "Force using Direct mode ON", err);
      },
      [&]() -> Outcome {
        if (!o.proxyEnable) return std::nullopt;
        return StoreAndEnd(rt, "DizidoDUrozavaNoProxy", 0, "Force detecting proxy configuration", err);
      },
      [&]() -> Outcome {
        if (!o.disableDaemon) return std::nullopt;
        return StoreAndEnd(rt, "DizidoDUrozavaDaemon", 0, "Disable Daemon Mode", err);
      },
      [&]() -> Outcome {
        if (!o.currentConfig && !o.status) return std::nullopt;
        CurrentConfig(c.rt, c.out);
        return 0;
      },
      [&] { return CheckInterface(c); },
      [&] { return ListSourcesCheck(o, c.out, err); },
      [&] { return WhitelistListDomainCheck(c.rt, o, c.out, err); },
      [&] { return DeleteSourceCheck(o, c.out, err); },
      [&] { return DisableSourceCheck(o, c.out, err); },
      [&] { return EnableSourceCheck(o, c.out, err); },
      [&] { return SourceIPv6Check(o, c.out, err); },
      [&] { return UpdateSourcesCheck(c.rt, o, c.out); },
      [&] { return TestIpCheck(c.rt, o, c.out, err); },
      [&] { return AddSourceCheck(o, c.out, err); },
      [&] { return OpenLogs(c); },
      [&] { return LoadDataCheck(c.rt, o, c.out, err); },
      [&] { return WhitelistAddCheck(rt, o, c.out, err); },
      [&] { return WhitelistDelCheck(rt, o, c.out, err); },
      [&] { return WhitelistListCheck(c.rt, o, c.out, err); },
      [&] { return QuickSetupIpsetCheck(c.rt, o, c.out, err); },
  };
  for (const auto& check : checks) {
    if (auto status = check()) return status;
  }
  return std::nullopt;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Commands decide and enforce on this thread: an inline runtime. The daemon start makes
  // its own, queued.
  Result<std::unique_ptr<app::Runtime>> made = app::Runtime::Create(app::Runtime::Options{});
  if (!made) {
    out << "Panic: Unable to Initialize cache\n";
    return 1;
  }
  app::Runtime& rt = **made;
  app::LoadSettings(rt);
  ApplyRunSwitches(rt, args, err);
  if (auto status = Positional(rt, args, out, err)) return *status;

  std::string program = args.empty() ? "dizidodurozava" : args[0];
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  ParsedOptions parsed = ParseOptions(program, rest);
  if (auto status = FinishParse(parsed, err)) return *status;
  if (auto refused = ReadInputValues(parsed.options, STDIN_FILENO)) {
    err << *refused << "\n";
    return 1;
  }
  // Before any check runs: a value the daemon could not use is never stored.
  if (auto refused = RefusedValue(parsed.options)) {
    err << *refused << "\n";
    return 1;
  }

  // The detached copy goes on with the start that stored the port; its empty command line
  // must not put the default port back.
  if (program == app::kDetachedName) parsed.options.syslogUdpPort = 0;
  Context c{rt, parsed.options, program, out, err};
  if (auto status = RunChecks(rt, c)) return *status;
  out.flush();
  return app::RunDaemon(rt, program);
}

}  // namespace dz::cli
