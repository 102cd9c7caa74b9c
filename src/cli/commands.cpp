#include "cli/commands.h"

#include <net/if.h>

#include <functional>
#include <optional>
#include <ostream>
#include <span>

#include "app/daemon.h"
#include "app/reload.h"
#include "app/runtime.h"
#include "base/runflags.h"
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

using settings::SET_INFO_STR;

// A check's outcome: an exit status ends the run, nullopt lets the next check run.
using Outcome = std::optional<int>;

struct Context {
  engine::Engine& engine;
  const Options& o;
  const std::string& program;
  std::ostream& out;
  std::ostream& err;
};

void ApplyRunSwitches(const std::vector<std::string>& args, std::ostream& err) {
  if (args.size() < 2) return;
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  if (joined.find("--verbose") != std::string::npos) {
    err << "Verbose mode...\n";
    run::debugMode = true;
  }
  if (joined.find("--force") != std::string::npos) {
    err << "Force mode...\n";
    run::forceMode = true;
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
    if (!log::OpenLogs()) return 1;
    if (first == "--cybercrime-export") {
      sources::CyberCrimeIPSetImport(rt.engine());
    } else {
      sources::CyberCrimeIPFeedUpdate();
    }
    return 0;
  }
  if (first == "add") return BouncerAdd(rt, args, err);
  if (first == "del") return BouncerDel(args, err);
  return std::nullopt;
}

// A setting group that changed something ends the run with its report, after
// reloading the settings.
Outcome GroupCheck(bool changed, void (*report)(std::ostream&), std::ostream& out) {
  if (!changed) return std::nullopt;
  settings::LoadMemConfig();
  report(out);
  return 0;
}

// An area's report on request, followed by an empty line.
Outcome ReportCheck(bool asked, void (*report)(std::ostream&), const Context& c) {
  if (!asked) return std::nullopt;
  settings::LoadMemConfig();
  report(c.out);
  c.out.flush();
  c.err << "\n";
  return 0;
}

Outcome StoreAndEnd(const char* key, int64_t value, const char* message, std::ostream& err) {
  if (!SaveInt(key, value, err)) return 1;
  err << message << "\n";
  return 0;
}

Outcome CheckInterface(const Context& c) {
  if (CharCount(c.o.interface) <= 1) return std::nullopt;
  if (if_nametoindex(c.o.interface.c_str()) == 0) {
    c.out << "Unable to set configuration: Listen interface [" << c.o.interface << "] does not exists\n";
    return 1;
  }
  if (!SET_INFO_STR("DizidoDUrozavaInterface", c.o.interface)) {
    c.out << "Unable to set configuration: Listen interface [" << c.o.interface << "]\n";
    return 1;
  }
  return std::nullopt;
}

Outcome OpenLogs(const Context& c) {
  if (!log::OpenLogs()) {
    c.out << "Panic: Unable to initilize log\n";
    return 1;
  }
  return std::nullopt;
}

// The checks in their fixed order; the first that returns a status ends the run.
Outcome RunChecks(const Context& c) {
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
        if (o.debug) run::debugMode = true;
        return std::nullopt;
      },
      [&]() -> Outcome {
        if (o.limit > 0) run::importLimit = o.limit;
        return std::nullopt;
      },
      [&]() -> Outcome {
        if (o.trace) run::debugMode = run::traceMode = true;
        return std::nullopt;
      },
      [&]() -> Outcome {
        if (o.fortigateVerbose) run::fortigateVerbose = true;
        return std::nullopt;
      },
      [&] { return PostgresStatusCheck(c.engine, o, c.out, err); },
      [&] { return PfSenseStatusCheck(o, c.out); },
      [&] { return PfSenseAddCheck(o, c.out, err); },
      [&] { return PfSenseListCheck(o, c.out, err); },
      [&] { return PfSenseCleanCheck(o, err); },
      [&] { return PfSenseDelCheck(o, err); },
      [&] { return PfSenseResetCheck(o, c.out, err); },
      [&] { return FortigateStatusCheck(o, c.out, err); },
      [&] { return ReportCheck(o.geoipStatus, GeoIPHelp, c); },
      [&] { return ReportCheck(o.logStatus, syslogConfig, c); },
      [&] { return WhitelistAddDomainCheck(o, c.out, err); },
      [&] { return WhitelistDelDomainCheck(o, c.out, err); },
      [&] { return FortigateCleanCheck(o, err); },
      [&] { return GeoIPTestCheck(c.engine, o, c.out, err); },
      [&] { return FortigateAddCheck(o, err); },
      [&] { return FortigateDelCheck(o, err); },
      [&] { return FortigateListCheck(o, c.out, err); },
      [&] { return GroupCheck(GroupP(o, err), PFSenseRemediationHelp, c.out); },
      [&] { return GroupCheck(GroupB(o, err), bufferConfig, c.out); },
      [&] { return GroupCheck(GroupH(o, err), HTTPRouterHelp, c.out); },
      [&] { return GroupCheck(GroupL(o, err), LogConfig, c.out); },
      [&] { return GroupCheck(GroupS(o, err), syslogConfig, c.out); },
      [&] { return GroupCheck(GroupG(o, err), GeoIPHelp, c.out); },
      [&] { return GroupCheck(GroupF(o, err), FortigateRemediationHelp, c.out); },
      [&] { return GroupCheck(GroupX(o, err), ProxMoxRemediationHelp, c.out); },
      [&] { return GroupCheck(GroupN(o, err), NftRemediationHelp, c.out); },
      [&]() -> Outcome {
        if (!o.proxmoxStatus) return std::nullopt;
        settings::LoadMemConfig();
        ProxMoxRemediationHelp(c.out);
        return 0;
      },
      [&] { return GeoIPUpdateCheck(o, err); },
      [&]() -> Outcome {
        if (o.debugHeaders) run::downloadHeaders = true;
        return std::nullopt;
      },
      [&]() -> Outcome { return o.stop ? Outcome(pidfile::StopDaemon(c.out, err)) : std::nullopt; },
      [&]() -> Outcome { return o.reload ? Outcome(pidfile::ReloadDaemon(c.out, err)) : std::nullopt; },
      [&]() -> Outcome {
        if (CharCount(o.resolvconf) <= 3) return std::nullopt;
        settings::Update([&](settings::Config& cfg) { cfg.DizidoDUrozavaResolvConf = o.resolvconf; });
        SaveText("DizidoDUrozavaResolvConf", o.resolvconf, err);
        return std::nullopt;
      },
      [&]() -> Outcome {
        if (o.dnsTimeout <= 0) return std::nullopt;
        if (!SaveInt("DizidoDUrozavaDNSTimeOut", o.dnsTimeout, err)) return 1;
        err << "Set DNS timeout to " << o.dnsTimeout << " second(s)\n";
        return 0;
      },
      [&] { return QuickDefaultsCheck(o, c.out, err); },
      [&]() -> Outcome {
        if (o.packetsTimeout > 0) SaveInt("DizidoDUrozavaPacketTimeOut", o.packetsTimeout, err);
        return std::nullopt;
      },
      [&]() -> Outcome {
        if (o.updateSchedule > 0) SaveInt("DizidoDUrozavaUpdateSchedule", o.updateSchedule, err);
        return std::nullopt;
      },
      [&] { return ProxmoxBulkCheck(o, c.out, err); },
      [&] { return ProxmoxDelCheck(o, c.out, err); },
      [&] { return ProxmoxListCheck(o, c.out, err); },
      [&] { return ProxmoxAddCheck(o, c.out, err); },
      [&] { return ProxmoxScanCheck(o, c.out, err); },
      [&]() -> Outcome {
        if (!o.disablePcap) return std::nullopt;
        return StoreAndEnd("DizidoDUrozavaDisablePCAP", 1, "Disable Capture packets", err);
      },
      [&]() -> Outcome {
        if (!o.enablePcap) return std::nullopt;
        return StoreAndEnd("DizidoDUrozavaDisablePCAP", 0, "Enable Capture packets", err);
      },
      [&]() -> Outcome {
        if (!o.enableIpv6) return std::nullopt;
        return StoreAndEnd("DizidoDUrozavaIPv6", 1, "Enable IPv6", err);
      },
      [&]() -> Outcome {
        if (!o.disableIpv6) return std::nullopt;
        return StoreAndEnd("DizidoDUrozavaIPv6", 0, "Disable IPv6", err);
      },
      [&] { return EnableIpsetCheck(o, err); },
      [&] { return IpsetAddCheck(o, err); },
      [&] { return IpsetObjectCheck(o, err); },
      [&] { return IpsetTimeoutCheck(o, err); },
      [&]() -> Outcome {
        if (!o.disableIpset) return std::nullopt;
        return StoreAndEnd("DizidoDUrozavaIpSetEnabled", 0, "Disable IPset remediation mode", err);
      },
      [&]() -> Outcome {
        if (!o.help) return std::nullopt;
        customUsage(c.program, err);
        return 0;
      },
      [&]() -> Outcome {
        if (!o.daemon) return std::nullopt;
        return StoreAndEnd("DizidoDUrozavaDaemon", 1, "Enable Daemon Mode", err);
      },
      [&]() -> Outcome {
        if (!o.proxyDisable) return std::nullopt;
        return StoreAndEnd("DizidoDUrozavaNoProxy", 1, "Force using Direct mode ON", err);
      },
      [&]() -> Outcome {
        if (!o.proxyEnable) return std::nullopt;
        return StoreAndEnd("DizidoDUrozavaNoProxy", 0, "Force detecting proxy configuration", err);
      },
      [&]() -> Outcome {
        if (!o.disableDaemon) return std::nullopt;
        return StoreAndEnd("DizidoDUrozavaDaemon", 0, "Disable Daemon Mode", err);
      },
      [&]() -> Outcome {
        if (!o.currentConfig && !o.status) return std::nullopt;
        CurrentConfig(c.engine, c.out);
        return 0;
      },
      [&] { return CheckInterface(c); },
      [&] { return ListSourcesCheck(o, c.out, err); },
      [&] { return WhitelistListDomainCheck(c.engine, o, c.out, err); },
      [&] { return DeleteSourceCheck(o, c.out, err); },
      [&] { return DisableSourceCheck(o, c.out, err); },
      [&] { return EnableSourceCheck(o, c.out, err); },
      [&] { return SourceIPv6Check(o, c.out, err); },
      [&] { return UpdateSourcesCheck(c.engine, o, c.out); },
      [&] { return TestIpCheck(c.engine, o, c.out, err); },
      [&] { return AddSourceCheck(o, c.out, err); },
      [&] { return OpenLogs(c); },
      [&] { return LoadDataCheck(c.engine, o, c.out, err); },
      [&] { return WhitelistAddCheck(o, c.out, err); },
      [&] { return WhitelistDelCheck(o, c.out, err); },
      [&] { return WhitelistListCheck(c.engine, o, c.out, err); },
      [&] { return QuickSetupIpsetCheck(c.engine, o, c.out, err); },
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
  Result<std::unique_ptr<app::Runtime>> made = app::Runtime::Create({app::Runtime::Mode::Inline, {}, {}});
  if (!made) {
    out << "Panic: Unable to Initialize cache\n";
    return 1;
  }
  app::Runtime& rt = **made;
  app::LoadSettings(rt.engine());
  ApplyRunSwitches(args, err);
  if (auto status = Positional(rt, args, out, err)) return *status;

  std::string program = args.empty() ? "dizidodurozava" : args[0];
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  ParsedOptions parsed = ParseOptions(program, rest);
  if (auto status = FinishParse(parsed, err)) return *status;
  // Before any check runs: a value the daemon could not use is never stored.
  if (auto refused = RefusedValue(parsed.options)) {
    err << *refused << "\n";
    return 1;
  }

  // The detached copy goes on with the start that stored the port; its empty command line
  // must not put the default port back.
  if (program == app::kDetachedName) parsed.options.syslogUdpPort = 0;
  Context c{rt.engine(), parsed.options, program, out, err};
  if (auto status = RunChecks(c)) return *status;
  out.flush();
  return app::RunDaemon(rt.engine(), program);
}

}  // namespace dz::cli
