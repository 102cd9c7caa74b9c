#include "cli/setting_groups.h"

#include "app/runtime.h"
#include "base/text.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/crowdsec_settings.h"
#include "platform/settings.h"
#include "remediation/nft.h"
#include "remediation/xdp.h"

namespace dz::cli {

namespace {

// What became of one row: its condition did not hold, its value was stored, or the write
// failed (already reported).
enum class Row { Skipped, Stored, Failed };

// Applies one group's rows in order and remembers whether any condition held.
class Group {
 public:
  Group(app::Runtime& rt, std::ostream& out) : rt_(rt), out_(out) {}

  // Switch rows: store the value when the switch is on.
  Row Switch(bool on, std::string_view key, int64_t value) {
    if (!on) return Row::Skipped;
    return Held(SaveInt(rt_, key, value, out_));
  }
  // Integer rows: store the value when it is greater than the bound (0 unless told).
  Row Number(int64_t value, std::string_view key, int64_t above = 0) {
    if (value <= above) return Row::Skipped;
    return Held(SaveInt(rt_, key, value, out_));
  }
  // Text rows: store the value when it has more than `longerThan` characters.
  Row Text(const std::string& value, size_t longerThan, std::string_view key) {
    if (CharCount(value) <= longerThan) return Row::Skipped;
    return Held(SaveText(rt_, key, value, out_));
  }
  // Text rows with the condition "not empty", optionally stored normalised.
  Row NotEmpty(const std::string& value, std::string_view key, bool normalise = false) {
    if (value.empty()) return Row::Skipped;
    return Held(SaveText(rt_, key, normalise ? ToLower(TrimSpace(value)) : value, out_));
  }
  // A value refused before storing: said to out, and counted as a change so that the run
  // ends on the report of what stays in force.
  void Refused(std::string_view message) {
    out_ << message << "\n";
    changed_ = true;
  }
  // Stores without counting as a change; true when stored.
  bool Quiet(std::string_view key, int64_t value) { return SaveInt(rt_, key, value, out_); }

  bool changed() const { return changed_; }

 private:
  Row Held(bool stored) {
    changed_ = true;
    return stored ? Row::Stored : Row::Failed;
  }

  app::Runtime& rt_;
  std::ostream& out_;
  bool changed_ = false;
};

// An nftables name goes into nft commands: only one that parses as a plain name is stored.
void NftName(Group& g, const std::string& name, bool (*valid)(std::string_view), std::string_view key,
             std::string_view what, std::ostream& out) {
  if (name.empty()) return;
  if (!valid(name)) {
    g.Refused("Not a valid nftables " + std::string(what) + " name: " + name);
    return;
  }
  if (g.Text(name, 0, key) == Row::Stored) out << "Set nftables " << what << " to " << name << "\n";
}

// Given now or already stored.
bool Present(app::Runtime& rt, const std::string& given, std::string_view key) {
  return !given.empty() || !rt.settings().GET_INFO_STR(key).empty();
}

// The final state of the pair: the second option wins.
bool CrowdSecLoginMissing(app::Runtime& rt, const Options& o) {
  if (!o.enableCrowdsec || o.disableCrowdsec) return false;
  if (Present(rt, o.crowdsecKey, "DizidoDUrozavaCrowdSecKey")) return false;
  return !Present(rt, o.crowdsecCert, "DizidoDUrozavaCrowdSecCert") ||
         !Present(rt, o.crowdsecCertKey, "DizidoDUrozavaCrowdSecCertKey");
}

// Both halves of the machine login, each given now or stored; -crowdsec-push-off wins.
bool CrowdSecPushLoginMissing(app::Runtime& rt, const Options& o) {
  if (!o.crowdsecPushOn || o.crowdsecPushOff) return false;
  return !Present(rt, o.crowdsecMachine, "DizidoDUrozavaCrowdSecMachine") ||
         !Present(rt, o.crowdsecPassword, "DizidoDUrozavaCrowdSecPassword");
}

std::string JoinedList(const std::string& list) {
  std::string joined;
  for (const std::string& item : settings::SplitCommaList(list)) joined += (joined.empty() ? "" : ",") + item;
  return joined;
}

// A text row stored as given (or normalised), with its confirmation.
void CrowdSecText(Group& g, const std::string& value, std::string_view key, std::string_view what,
                  std::ostream& out, bool list = false) {
  if (value.empty()) return;
  const std::string stored = list ? JoinedList(value) : value;
  if (g.Text(stored, 0, key) == Row::Stored) out << "Set CrowdSec " << what << " to " << stored << "\n";
}

}  // namespace

// A failed write would leave the report that follows showing the old value: say so.
bool SaveInt(app::Runtime& rt, std::string_view key, int64_t value, std::ostream& out) {
  if (rt.settings().SET_INFO_INT(key, value)) return true;
  out << "Unable to save setting " << key << "\n";
  return false;
}

bool SaveText(app::Runtime& rt, std::string_view key, std::string_view value, std::ostream& out) {
  if (rt.settings().SET_INFO_STR(key, value)) return true;
  out << "Unable to save setting " << key << "\n";
  return false;
}

bool GroupP(app::Runtime& rt, const Options& o, std::ostream& out) {
  Group g(rt, out);
  g.Switch(o.pfsenseEnable, "DizidoDUrozavaPfSenseEnable", 1);
  g.Switch(o.pfsenseDisable, "DizidoDUrozavaPfSenseEnable", 0);
  g.Text(o.pfsenseAlias, 2, "DizidoDUrozavaPfSenseIPset");
  g.Text(o.pfsenseApitoken, 2, "DizidoDUrozavaPfSenseAPIKEY");
  g.Text(o.pfsenseAddress, 2, "DizidoDUrozavaPfSenseAddr");
  g.Text(o.pfsenseApiclient, 2, "DizidoDUrozavaPfSenseID");
  g.Number(o.pfsenseTtl, "DizidoDUrozavaPfSenseTTL");
  return g.changed();
}

bool GroupB(app::Runtime& rt, const Options& o, std::ostream& out) {
  Group g(rt, out);
  g.Number(o.bufferMaxRecords, "DizidoDUrozavaMaxBufferRecords");
  g.Number(o.bufferTtl, "DizidoDUrozavaMaxBufferTTL");
  g.Number(o.bufferRecordTtl, "DizidoDUrozavaMaxBufferLife");
  return g.changed();
}

bool GroupH(app::Runtime& rt, const Options& o, std::ostream& out) {
  Group g(rt, out);
  g.Switch(o.httpOn, "DizidoDUrozavaEnableHTTP", 1);
  g.Switch(o.httpOff, "DizidoDUrozavaEnableHTTP", 0);
  g.Number(o.httpPort, "DizidoDUrozavaHTTPPort");
  g.Text(o.httpInterface, 2, "DizidoDUrozavaHTTPInterface");
  g.Text(o.httpKey, 2, "DizidoDUrozavaHTTPApi");
  g.Text(o.httpNokey, 2, "DizidoDUrozavaHTTPApiWhite");
  return g.changed();
}

bool GroupL(app::Runtime& rt, const Options& o, std::ostream& out) {
  Group g(rt, out);
  if (g.Number(o.maxLogsize, "LogsRotateDefaultSizeRotation") == Row::Stored) {
    out << "Max Log Size set to " << o.maxLogsize << " Mb\n";
  }
  g.Switch(o.flowloggingOn, "DizidoDUrozavaLogFlow", 1);
  g.Switch(o.flowloggingOff, "DizidoDUrozavaLogFlow", 0);
  g.Text(o.flowloggingPath, 3, "DizidoDUrozavaLogFlowPath");
  return g.changed();
}

bool GroupS(app::Runtime& rt, const Options& o, std::ostream& out) {
  Group g(rt, out);
  // Stored on every run, given or not: like the load's own write-backs, a failure here is
  // not the operator's doing and stays quiet.
  if (o.syslogUdpPort > 0) rt.settings().SET_INFO_INT("DizidoDUrozavaSyslogUDPPort", o.syslogUdpPort);
  g.Switch(o.fortigateMethod, "DizidoDUrozavaFortigateEnable", 1);
  g.Switch(o.fortigateDisable, "DizidoDUrozavaFortigateEnable", 0);
  g.NotEmpty(o.fortigateDetects, "DizidoDUrozavaFortigateMethod");
  g.Switch(o.syslogEnable, "DizidoDUrozavaSyslogEnabled", 1);
  if (o.syslogOn && g.Quiet("DizidoDUrozavaSyslogKernel", 1)) out << "Enable Logging detections to syslog\n";
  if (o.syslogOff && g.Quiet("DizidoDUrozavaSyslogKernel", 0))
    out << "Disable Logging detections to syslog\n";
  return g.changed();
}

bool GroupG(app::Runtime& rt, const Options& o, std::ostream& out) {
  Group g(rt, out);
  g.Switch(o.geoipOn, "DizidoDUrozavaGeoIPEnable", 1);
  g.Switch(o.geoipOff, "DizidoDUrozavaGeoIPEnable", 0);
  g.NotEmpty(o.geoipDb, "BrimtaGeoIPDBPath");
  g.NotEmpty(o.geoipKey, "GeoIPKey");
  g.NotEmpty(o.geoipAllow, "BrimtaGeoIPAllow", true);
  g.NotEmpty(o.geoipDeny, "BrimtaGeoIPDeny", true);
  g.Number(o.geoipAccount, "GeoIPAccount");
  g.Number(o.geoipSchedule, "DizidoDUrozavaGeoIPSchedule");
  g.NotEmpty(o.geoipExceptPorts, "DizidoDUrozavaGeoIPPorts", true);
  return g.changed();
}

bool GroupF(app::Runtime& rt, const Options& o, std::ostream& out) {
  Group g(rt, out);
  g.Switch(o.fortigateRemediationOn, "DizidoDUrozavaFortigateAPI", 1);
  g.Switch(o.fortigateRemediationOff, "DizidoDUrozavaFortigateAPI", 0);
  g.Text(o.fortigateAddress, 3, "DizidoDUrozavaFortigateAddr");
  g.Text(o.fortigateTimeout, 1, "DizidoDUrozavaFortigateTTL");
  g.Number(o.fortigateSchedule, "DizidoDUrozavaFortigateSchedule", 5);
  g.Text(o.fortigateKey, 3, "DizidoDUrozavaFortigateUser");
  g.Text(o.fortigateIpset, 3, "DizidoDUrozavaFortigateIPset");
  g.Text(o.fortigateIpset6, 3, "DizidoDUrozavaFortigateIPset6");
  g.Text(o.fortigateVdom, 3, "DizidoDUrozavaFortigateVdom");
  g.Text(o.fortigateDummy, 3, "DizidoDUrozavaFortigateDummy");
  return g.changed();
}

bool GroupX(app::Runtime& rt, const Options& o, std::ostream& out) {
  Group g(rt, out);
  if (g.Switch(o.proxmoxEnable, "DizidoDUrozavaProxMoxEnabled", 1) == Row::Stored) {
    out << "Enable ProxMox Remediation\n";
  }
  if (Row off = g.Switch(o.proxmoxDisable, "DizidoDUrozavaProxMoxEnabled", 0); off != Row::Skipped) {
    if (off == Row::Stored) out << "Disable ProxMox Remediation\n";
    return true;
  }
  if (g.Text(o.proxmoxHost, 2, "DizidoDUrozavaProxMoxServer") == Row::Stored)
    out << "Set ProxMox server to " << o.proxmoxHost << "\n";
  if (g.Text(o.proxmoxUser, 2, "DizidoDUrozavaProxMoxuser") == Row::Stored)
    out << "Set ProxMox user account to " << o.proxmoxUser << "\n";
  // Confirms with the account name: the password itself is never echoed.
  if (g.Text(o.proxmoxPassword, 2, "DizidoDUrozavaProxMoxPass") == Row::Stored)
    out << "Set ProxMox password OK " << o.proxmoxUser << "\n";
  if (g.Text(o.proxmoxIpset, 2, "DizidoDUrozavaProxMoxIpSet") == Row::Stored)
    out << "Set ProxMox IPSet: " << o.proxmoxIpset << "\n";
  if (g.Number(o.proxmoxTimeout, "DizidoDUrozavaProxMoxTTL") == Row::Stored) {
    out << "Set ProxMox IpSet Timeout to " << o.proxmoxTimeout << " minute(s)\n";
  }
  if (o.proxmoxSchedule > 0) {
    const int64_t minutes = std::clamp<int64_t>(o.proxmoxSchedule, 5, 59);
    if (g.Number(minutes, "DizidoDUrozavaProxMoxSched") == Row::Stored) {
      out << "Set ProxMox IPSet schedule to " << minutes << " minute(s)\n";
    }
  }
  return g.changed();
}

bool GroupN(app::Runtime& rt, const Options& o, std::ostream& out) {
  Group g(rt, out);
  if (g.Switch(o.enableNft, "DizidoDUrozavaNftEnabled", 1) == Row::Stored)
    out << "Enable nftables Remediation\n";
  if (g.Switch(o.disableNft, "DizidoDUrozavaNftEnabled", 0) == Row::Stored) {
    out << "Disable nftables Remediation\n";
  }
  NftName(g, o.nftTable, remediation::IsValidNftTable, "DizidoDUrozavaNftTable", "table", out);
  NftName(g, o.nftSet, remediation::IsValidNftSet, "DizidoDUrozavaNftSet", "set", out);
  if (!g.changed()) return false;
  // The set is made ready from what was stored, so an add right after finds it.
  rt.settings().LoadMemConfig();
  if (rt.settings().Current()->DizidoDUrozavaNftEnabled == 1) {
    if (Status s = rt.enforcement().nft().NftInit(); !s) out << "nftables Error " << s.error().text << "\n";
  }
  return true;
}

bool GroupXdp(app::Runtime& rt, const Options& o, std::ostream& out) {
  Group g(rt, out);
  if (g.Switch(o.enableXdp, "DizidoDUrozavaXdpEnabled", 1) == Row::Stored) out << "Enable XDP Remediation\n";
  const Row off = g.Switch(o.disableXdp, "DizidoDUrozavaXdpEnabled", 0);
  if (off == Row::Stored) out << "Disable XDP Remediation\n";
  if (g.NotEmpty(o.xdpMode, "DizidoDUrozavaXdpMode") == Row::Stored)
    out << "Set XDP mode to " << o.xdpMode << "\n";
  // Our program keeps dropping until it is detached, daemon running or not: detached even
  // when the setting could not be written.
  if (off != Row::Skipped) {
    if (Status s = rt.enforcement().xdp().XdpDisable(); !s) out << "XDP Error " << s.error().text << "\n";
  }
  return g.changed();
}

GroupOutcome GroupC(app::Runtime& rt, const Options& o, std::ostream& out) {
  if (CrowdSecLoginMissing(rt, o)) {
    out << "CrowdSec stream not enabled: set a bouncer key (-crowdsec-key) or a client certificate "
           "(-crowdsec-cert and -crowdsec-cert-key) first\n";
    return GroupOutcome::Refused;
  }
  if (CrowdSecPushLoginMissing(rt, o)) {
    out << "CrowdSec push not enabled: set a machine (-crowdsec-machine) and password (-crowdsec-password) "
           "first\n";
    return GroupOutcome::Refused;
  }
  Group g(rt, out);
  if (g.Switch(o.enableCrowdsec, "DizidoDUrozavaCrowdSecStream", 1) == Row::Stored)
    out << "Enable CrowdSec stream\n";
  if (g.Switch(o.disableCrowdsec, "DizidoDUrozavaCrowdSecStream", 0) == Row::Stored)
    out << "Disable CrowdSec stream\n";
  CrowdSecText(g, o.crowdsecUrl, "DizidoDUrozavaCrowdSecURL", "local API", out);
  // Confirmed without the key, as the Proxmox password is.
  if (g.Text(o.crowdsecKey, 0, "DizidoDUrozavaCrowdSecKey") == Row::Stored)
    out << "Set CrowdSec bouncer key OK\n";
  if (g.Number(o.crowdsecPoll, "DizidoDUrozavaCrowdSecPoll") == Row::Stored)
    out << "Set CrowdSec poll to " << o.crowdsecPoll << " second(s)\n";
  CrowdSecText(g, o.crowdsecCa, "DizidoDUrozavaCrowdSecCA", "CA file", out);
  CrowdSecText(g, o.crowdsecCert, "DizidoDUrozavaCrowdSecCert", "client certificate", out);
  CrowdSecText(g, o.crowdsecCertKey, "DizidoDUrozavaCrowdSecCertKey", "client certificate key", out);
  CrowdSecText(g, o.crowdsecOrigins, "DizidoDUrozavaCrowdSecOrigins", "origins", out, true);
  CrowdSecText(g, o.crowdsecScenariosContaining, "DizidoDUrozavaCrowdSecScenariosContaining",
               "scenarios containing", out, true);
  CrowdSecText(g, o.crowdsecScenariosNotContaining, "DizidoDUrozavaCrowdSecScenariosNotContaining",
               "scenarios not containing", out, true);
  if (g.Switch(o.crowdsecPushOn, "DizidoDUrozavaCrowdSecPush", 1) == Row::Stored) out << "CrowdSec push on\n";
  if (g.Switch(o.crowdsecPushOff, "DizidoDUrozavaCrowdSecPush", 0) == Row::Stored)
    out << "CrowdSec push off\n";
  CrowdSecText(g, o.crowdsecMachine, "DizidoDUrozavaCrowdSecMachine", "machine", out);
  // Confirmed without the password, as the bouncer key is.
  if (g.Text(o.crowdsecPassword, 0, "DizidoDUrozavaCrowdSecPassword") == Row::Stored)
    out << "CrowdSec password set\n";
  return g.changed() ? GroupOutcome::Changed : GroupOutcome::Unchanged;
}

}  // namespace dz::cli
