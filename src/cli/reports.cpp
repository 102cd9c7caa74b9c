#include "cli/reports.h"

#include "app/runtime.h"

#include "engine/engine.h"

#include "app/reload.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/daemon.h"
#include "app/schedules.h"
#include "base/fileutil.h"
#include "cli/firewall_reports.h"
#include "cli/options.h"
#include "cli/setting_groups.h"
#include "engine/rbl.h"
#include "engine/whitelist_table.h"
#include "platform/crowdsec_settings.h"
#include "platform/logrotate.h"
#include "platform/paths.h"
#include "platform/pidfile.h"
#include "platform/settings.h"
#include "platform/xdp.h"
#include "remediation/ipset.h"
#include "restapi/auth.h"
#include "sources/loader.h"
#include "sources/localdb.h"

namespace dz::cli {
namespace {

// The panic report left by a crash, shown until the next daemon start removes it. A
// report that cannot be read still says that the program crashed.
void PanicSection(std::ostream& out) {
  const std::string path = paths::PanicReport();
  // No report file means no crash to show, and the section then leaves no trace in the output.
  if (!file_exists(path)) return;
  out << "! ! PANIC PROGRAM DETECTED ! !\n";
  if (Result<std::string> content = ReadWholeFile(path)) out << *content << "\n";
}

void DaemonSection(app::Runtime& rt, std::ostream& out, int64_t storedSchedule) {
  out << "DAEMON MODE\n";
  const std::string pidPath = paths::PidFile();
  Result<pid_t> pid = pidfile::GetPidFromPath(pidPath);
  if (pid && pidfile::ProcessRunningByPID(pidPath)) {
    out << fmt::format("\tService status...: RUNNING PID {}\n", *pid)
        << fmt::format("\tMemory usage.....: {}\n", app::GetMemoryUsageByPID(*pid));
  } else {
    out << "\tService status...: STOPPED\n";
  }
  out << fmt::format("\tDaemon Mode......: {}\n",
                     Active(rt.settings().GET_INFO_INT("DizidoDUrozavaDaemon") == 1))
      << fmt::format("\tPID File path....: {}\n", pidPath)
      << fmt::format("\tUpdate schedule..: {}mn ({})\n", storedSchedule,
                     app::getSchedulePattern(rt.settings()));
}

void SourcesSection(app::Runtime& rt, std::ostream& out, const settings::Config& cfg) {
  engine::Engine& engine = rt.engine();
  Result<std::vector<std::string>> rows = sources::ListSources();
  out << "SOURCES DATABASES\n"
      << fmt::format("\tCybercrime IP....: {}\n", Active(cfg.EnableFireholIPSets == 1))
      << fmt::format("\tNumber of sources: {} source(s)\n", rows ? rows->size() : 0)
      << fmt::format("\tWhitelisted IP(s): {} record(s)\n", engine.whitelist.Size())
      << fmt::format("\tWhitelisted domai: {} record(s)\n", engine.whiteDomains.load()->size());
  for (const auto& [zone, answers] : sources::LoadRBLServices(engine)) {
    out << fmt::format("\tRBL Server.......: {} expect {}{}\n", zone, answers.expected,
                       answers.ipv6 ? " (asked about IPv6 too)" : "");
  }
}

void RemediationSection(app::Runtime& rt, std::ostream& out, const settings::Config& cfg) {
  out << "REMEDIATION MODE\n";
  if (cfg.DizidoDUrozavaIpSetEnabled == 1) {
    out << fmt::format("\tIPSet Mode.......: {}\n", Active(true))
        << fmt::format("\tIPSet Object.....: {}\n", cfg.DizidoDUrozavaIpSetObject);
    if (cfg.DizidoDUrozavaIPv6 == 1) {
      out << fmt::format("\tIPSet IPv6 Object: {}\n",
                         remediation::IPv6SetName(cfg.DizidoDUrozavaIpSetObject));
    }
    out << fmt::format("\tIPSet Time-out...: {}mn ({} seconds)\n", cfg.DizidoDUrozavaIpSetTimeout,
                       cfg.DizidoDUrozavaIpSetTimeout * 60);
  } else {
    out << fmt::format("\tIPSet Mode.......: {}\n", Active(false));
  }
  // Shown only when on, so the section reads as it always did for those without it.
  if (cfg.DizidoDUrozavaNftEnabled == 1) NftRemediationHelp(rt, out);
  if (cfg.DizidoDUrozavaXdpEnabled == 1) XdpRemediationHelp(rt, out);
  PFSenseRemediationHelp(rt, out);
  ProxMoxRemediationHelp(rt, out);
  FortigateRemediationHelp(rt, out);
  if (cfg.DizidoDUrozavaCrowdSecStream == 1 || cfg.DizidoDUrozavaCrowdSecPush == 1)
    CrowdSecRemediationHelp(rt, out);
  out << "\n";
}

// The resolver list is read afresh from the file in force and replaces the one in memory.
void DnsSection(app::Runtime& rt, std::ostream& out, const settings::Config& cfg) {
  engine::Engine& engine = rt.engine();
  out << "DNS SETTINGS\n"
      << fmt::format("\tresolv.conf......: {}\n", cfg.DizidoDUrozavaResolvConf)
      << fmt::format("\tDNS Timeout......: {} seconds (Used for RBL queries)\n",
                     cfg.DizidoDUrozavaDNSTimeOut);
  engine::ResolverList resolvers = engine::ResolversFromFile(cfg.DizidoDUrozavaResolvConf);
  for (const std::string& server : resolvers) {
    out << fmt::format("\tDNS Server.......: {} (Use for RBL query)\n", server);
  }
  engine.resolvers.store(std::make_shared<const engine::ResolverList>(std::move(resolvers)));
}

}  // namespace

void NftRemediationHelp(app::Runtime& rt, std::ostream& out) {
  const auto cfg = rt.settings().Current();
  if (cfg->DizidoDUrozavaNftEnabled != 1) {
    out << fmt::format("\tnftables Mode....: {}\n", Active(false));
    return;
  }
  out << fmt::format("\tnftables Mode....: {}\n", Active(true))
      << fmt::format("\tnftables Set.....: inet {} {}\n", cfg->DizidoDUrozavaNftTable,
                     cfg->DizidoDUrozavaNftSet);
  if (cfg->DizidoDUrozavaIPv6 == 1) {
    out << fmt::format("\tnftables IPv6 Set: inet {} {}6\n", cfg->DizidoDUrozavaNftTable,
                       cfg->DizidoDUrozavaNftSet);
  }
}

void XdpRemediationHelp(app::Runtime& rt, std::ostream& out) {
  const auto cfg = rt.settings().Current();
  if (cfg->DizidoDUrozavaXdpEnabled != 1) {
    out << fmt::format("\tXDP Mode.........: {}\n", Active(false));
    return;
  }
  // The program runs on the capture interface, read where it is used.
  const std::string interface = rt.settings().GET_INFO_STR("DizidoDUrozavaInterface");
  out << fmt::format("\tXDP Mode.........: {}\n", Active(true))
      << fmt::format("\tXDP Attach Mode..: {}\n", cfg->DizidoDUrozavaXdpMode)
      << fmt::format("\tXDP Interface....: {}\n", interface.empty() ? "none" : interface);
  // What the kernel holds now: the maps stay pinned between daemon runs.
  Result<xdp::Maps> maps = xdp::Maps::OpenPinned(paths::BpfFs());
  if (!maps) {
    out << "\tXDP Program......: not loaded\n";
    return;
  }
  Result<size_t> entries = maps->Count();
  Result<xdp::Counters> counters = maps->ReadCounters();
  out << fmt::format("\tXDP Entries......: {}\n", entries ? std::to_string(*entries) : entries.error().text)
      << fmt::format("\tXDP Dropped......: {}\n",
                     counters ? fmt::format("{} packet(s)", counters->dropped) : counters.error().text);
}

void CrowdSecRemediationHelp(app::Runtime& rt, std::ostream& out) {
  const auto cfg = rt.settings().Current();
  const settings::CrowdSecSettings cs = settings::CrowdSecSettingsFrom(*cfg);
  if (!cs.enabled && !cs.push) {
    out << fmt::format("\tCrowdSec Mode....: {}\n", Active(false))
        << fmt::format("\tPush alerts......: {}\n", Active(false));
    return;
  }
  const auto listOr = [](const std::vector<std::string>& items, std::string_view none) {
    return items.empty() ? std::string(none) : fmt::format("{}", fmt::join(items, ","));
  };
  const auto textOr = [](const std::string& text, std::string_view none) {
    return text.empty() ? std::string(none) : text;
  };
  out << "\n"
      << fmt::format("\tCrowdSec Mode....: {}\n", Active(cs.enabled))
      << fmt::format("\tLocal API URL....: {}\n", cs.url)
      << fmt::format("\tLogin method.....: {}\n", cs.CertificateLogin() ? "client certificate"
                                                  : cs.key.empty()      ? "none"
                                                                        : "bouncer key")
      // Whether a key is stored, never any part of it.
      << fmt::format("\tBouncer API Key..: {}\n", cfg->DizidoDUrozavaCrowdSecKey.empty() ? "not set" : "set")
      << fmt::format("\tClient Cert......: {}\n", textOr(cs.cert, "none"))
      << fmt::format("\tClient Cert Key..: {}\n", textOr(cs.certKey, "none"))
      << fmt::format("\tTrusted CA file..: {}\n", textOr(cs.ca, "system authorities"))
      << fmt::format("\tPoll each........: {}s\n", cs.pollSeconds)
      << fmt::format("\tOrigins..........: {}\n", listOr(cs.origins, "all"))
      << fmt::format("\tScenarios with...: {}\n", listOr(cs.scenariosContaining, "any"))
      << fmt::format("\tScenarios without: {}\n", listOr(cs.scenariosNotContaining, "none"))
      << fmt::format("\tPush alerts......: {}\n", Active(cs.push))
      << fmt::format("\tPush machine.....: {}\n", textOr(cs.machine, "none"))
      << fmt::format("\tPush password....: {}\n", cs.password.empty() ? "not set" : "set") << "\n";
}

// Works in code points rather than bytes, so the visible tail never starts in the middle of a
// multi-byte character. The number of stars equals the number of hidden characters, except for
// short secrets, which give a fixed four.
std::string MaskSecret(std::string_view secret) {
  const size_t chars = CharCount(secret);
  // These two returns also protect the arithmetic below: chars is unsigned, and chars - 4 would
  // wrap round to a huge number for fewer than four characters.
  if (chars == 0) return "";
  if (chars <= 4) return "****";
  // The last four characters start after chars - 4 UTF-8 lead bytes.
  size_t seen = 0, cut = 0;
  // Moves cut to the byte where the last four characters begin. For "héllo12", 7 characters in 8
  // bytes, chars - 4 is 3; h, é and the first l are passed, the loop stops at byte 4, and the
  // result is "***lo12".
  for (; cut < secret.size(); ++cut) {
    // Bytes of the form 10xxxxxx continue a character and are not counted.
    if ((static_cast<unsigned char>(secret[cut]) & 0xC0) == 0x80) continue;
    // The comparison uses seen before its increment, so the loop stops on the character with index
    // chars - 4, which is the first one left visible.
    if (seen++ == chars - 4) break;
  }
  return std::string(chars - 4, '*').append(secret.substr(cut));
}

void LogConfig(app::Runtime& rt, std::ostream& out) {
  const auto cfg = rt.settings().Current();
  const std::string mainLog = paths::MainLog();
  out << "\nLOGGING\n"
      << fmt::format("\tLog file path....: {}\n", mainLog)
      << fmt::format("\tMax Log size.....: {}MB (Current {}MB)\n", cfg->LogsRotateDefaultSizeRotation,
                     log::FileSizeMB(mainLog));
  if (cfg->DizidoDUrozavaLogFlow != 0) {
    out << fmt::format("\tLog the flow.....: {}\n", Active(true))
        << fmt::format("\tLog path.........: {}\n", cfg->DizidoDUrozavaLogFlowPath);
  } else {
    out << fmt::format("\tLog the flow.....: {}\n", Active(false));
  }
  out << "\n";
}

void syslogConfig(app::Runtime& rt, std::ostream& out) {
  const auto cfg = rt.settings().Current();
  out << "\nLOGGING - SYSLOG SERVICE\n"
      << fmt::format("\tLogging to disk..: {}\n", paths::MainLog())
      << fmt::format("\tLogging to syslog: {}\n", Active(cfg->DizidoDUrozavaSyslogKernel == 1));
  if (cfg->DizidoDUrozavaSyslogEnabled == 0) {
    out << fmt::format("\tSyslog server....: {}\n", Active(false)) << "\n";
    return;
  }
  out << fmt::format("\tSyslog server....: {}\n", Active(true));
  if (cfg->DizidoDUrozavaFortigateEnable == 1) {
    out << fmt::format("\tFortigate Analyze: {}\n", Active(true))
        << fmt::format("\tMethod...........: {}\n", cfg->DizidoDUrozavaFortigateMethod == "src"
                                                        ? "Source Address (src)"
                                                        : "Desintation Address (dst)");
  }
  out << "\n";
}

void bufferConfig(app::Runtime& rt, std::ostream& out) {
  const auto cfg = rt.settings().Current();
  out << "\nMemory Buffer\n"
      << fmt::format("\tMax records......: {}\n", cfg->DizidoDUrozavaMaxBufferRecords)
      << fmt::format("\tRecord TTL.......: {} seconds\n", cfg->DizidoDUrozavaMaxBufferTTL)
      << fmt::format("\tRecord lifetime..: {} minutes\n", cfg->DizidoDUrozavaMaxBufferLife)
      << fmt::format("\tOnline help......: {}\n", kMemoryBufferDocAddress);
}

void GeoIPHelp(app::Runtime& rt, std::ostream& out) {
  const auto cfg = rt.settings().Current();
  out << "\nGeoIP SERVICE\n";
  if (cfg->DizidoDUrozavaGeoIPEnable == 0) {
    out << fmt::format("\tUse GeoIP Bases..: {}\n", Active(false)) << "\n";
    return;
  }
  out << fmt::format("\tUse GeoIP Bases..: {}\n", Active(true))
      << fmt::format("\tAccount ID.......: {}\n", cfg->GeoIPAccount)
      << fmt::format("\tAccount License..: {}\n", MaskSecret(cfg->GeoIPKey))
      << fmt::format("\tGeoIP Bases path.: {}\n", cfg->BrimtaGeoIPDBPath)
      << fmt::format("\tEditionIDs.......: {}\n", "GeoLite2-ASN GeoLite2-City GeoLite2-Country")
      << fmt::format("\tUpdate each......: {}h ({})\n", cfg->DizidoDUrozavaGeoIPSchedule,
                     app::getGeoIPSchedulePattern(rt.settings()))
      << fmt::format("\tAllow............: {} Countries\n", cfg->BrimtaGeoIPAllow)
      << fmt::format("\tDeny.............: {} Countries\n", cfg->BrimtaGeoIPDeny)
      << fmt::format("\tWhite Dst Port(s): {}\n",
                     cfg->DizidoDUrozavaGeoIPPorts.empty() ? "none" : cfg->DizidoDUrozavaGeoIPPorts);
}

void HTTPRouterHelp(app::Runtime& rt, std::ostream& out) {
  const auto cfg = rt.settings().Current();
  out << "\nHTTP Rest API SERVICE\n";
  if (cfg->DizidoDUrozavaEnableHTTP == 0) {
    out << fmt::format("\tHTTP engine......: {}\n", Active(false)) << "\n";
    return;
  }
  out << fmt::format("\tHTTP engine......: {}\n", Active(true))
      << fmt::format("\tListen Interface.: {}\n", cfg->DizidoDUrozavaHTTPInterface)
      << fmt::format("\tListen Port......: {}\n", cfg->DizidoDUrozavaHTTPPort)
      << fmt::format("\tAPI Key..........: {}\n", MaskSecret(cfg->DizidoDUrozavaHTTPApi));
  for (const std::string& exempt : restapi::HTTPKeyArray(*rt.settings().Current())) {
    out << fmt::format("\tAPI Key Exception: {}\n", exempt);
  }
  out << fmt::format("\tOnline Help......: {}\n", kRestApiDocAddress);
}

void CurrentConfig(app::Runtime& rt, std::ostream& out) {
  engine::Engine& engine = rt.engine();
  const int64_t storedSchedule = rt.settings().GET_INFO_INT("DizidoDUrozavaUpdateSchedule");
  const std::string storedInterface = rt.settings().GET_INFO_STR("DizidoDUrozavaInterface");
  const int64_t storedNoCapture = rt.settings().GET_INFO_INT("DizidoDUrozavaDisablePCAP");
  app::LoadSettings(rt);
  (void)sources::WhiteListDump(engine);
  const auto cfg = rt.settings().Current();

  out << "\n"
      << "* * * * * * * * * * * * * * * * * *\n"
      << "* * * *                     * * * *\n"
      << "* * * * Brimta PCAP Sniffer * * * *\n"
      << "* * * *                     * * * *\n"
      << "* * * * * * * * * * * * * * * * * *\n"
      << "\n";
  PanicSection(out);
  DaemonSection(rt, out, storedSchedule);
  bufferConfig(rt, out);
  LogConfig(rt, out);
  out << "\nNETWORK\n"
      << fmt::format("\tPacket Capture...: {}\n", Active(storedNoCapture != 1))
      << fmt::format("\tListen Interface.: {} (used to monitor Network interface)\n", storedInterface)
      << fmt::format("\tPackets Timeout..: {}s\n", cfg->DizidoDUrozavaPacketTimeOut)
      << fmt::format("\tIPv6.............: {}\n", Active(cfg->DizidoDUrozavaIPv6 == 1));
  bufferConfig(rt, out);
  syslogConfig(rt, out);
  out << "\n";
  SourcesSection(rt, out, *cfg);
  GeoIPHelp(rt, out);
  out << "\n";
  RemediationSection(rt, out, *cfg);
  DnsSection(rt, out, *cfg);
  HTTPRouterHelp(rt, out);
  out << "\n";
}

}  // namespace dz::cli
