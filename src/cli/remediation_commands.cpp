#include "cli/remediation_commands.h"

#include <charconv>

#include "base/ipaddr.h"
#include "base/runflags.h"
#include "engine/hotcache.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "remediation/decision_log.h"
#include "remediation/dispatcher.h"
#include "remediation/fortigate.h"
#include "remediation/ipset.h"
#include "remediation/pfsense.h"
#include "remediation/proxmox.h"

namespace dz::cli {
namespace {

using settings::SET_INFO_INT;
using settings::SET_INFO_STR;

int64_t DurationSeconds(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The stored settings just changed: the set is prepared from what was stored.
void PrepareIpset(std::ostream& err) {
  settings::LoadMemConfig();
  if (Status s = remediation::initIpset(); !s) err << "IPset Error " << s.error().text << "\n";
}

void StoreTimeout(int64_t minutes, std::string_view message, std::ostream& err) {
  SET_INFO_INT("DizidoDUrozavaIpSetTimeout", minutes);
  err << message << minutes << "\n";
}

}  // namespace

int BouncerAdd(const std::vector<std::string>& args, std::ostream& err) {
  if (args.size() < 5) {
    err << "Usage: add <ip> <duration seconds> <reason> [decision JSON]\n";
    return 1;
  }
  settings::LoadMemConfig();
  const int64_t minutes = DurationSeconds(args[3]) / 60;
  settings::Update([&](settings::Config& cfg) { cfg.DizidoDUrozavaProxMoxTTL = minutes; });
  engine::MemoryStruct record = engine::GetInHotcache(args[2]);
  const std::string decision = args.size() > 5 ? args[5] : std::string();
  remediation::SetRemediation(false, args[4], decision, std::move(record));
  return 0;
}

int BouncerDel(const std::vector<std::string>& args, std::ostream& err) {
  if (args.size() < 3) {
    err << "Usage: del <ip>\n";
    return 1;
  }
  settings::LoadMemConfig();
  const std::string& address = args[2];
  remediation::InitCrowdSecLog().Info("Ask to Remove IP address " + address);
  if (settings::Current()->DizidoDUrozavaIpSetEnabled == 1) {
    if (run::Debug()) log::Debug().Msg("DizidoDUrozavaIpSetEnabled == 1");
    if (Status s = remediation::DelIPSetIP(address); !s) err << s.error().text << "\n";
  }
  const auto cfg = settings::Current();
  if (cfg->DizidoDUrozavaProxMoxEnabled == 1) {
    if (Status s = remediation::ProxMoxDelIPset(address); !s) err << s.error().text << "\n";
  }
  if (cfg->DizidoDUrozavaPfSenseEnable == 1) {
    if (Status s = remediation::PFSenseDelAdr(address); !s) err << s.error().text << "\n";
  }
  if (cfg->DizidoDUrozavaFortigateAPI == 1) {
    if (Status s = remediation::FortiDelAddress(address); !s) {
      err << s.error().text << "\n";
      return 1;
    }
  }
  return 0;
}

std::optional<int> EnableIpsetCheck(const Options& o, std::ostream& err) {
  if (!o.enableIpset) return std::nullopt;
  SET_INFO_INT("DizidoDUrozavaIpSetEnabled", 1);
  err << "Enable IPset remediation mode\n";
  if (o.daemon) {
    SET_INFO_INT("DizidoDUrozavaDaemon", 1);
    err << "Enable Daemon Mode\n";
  }
  if (o.ipsetTimeout > 0) {
    StoreTimeout(o.ipsetTimeout, "Set IPset/remediation object TTL to (minutes):  ", err);
  }
  if (CharCount(o.ipsetObject) > 1) {
    SET_INFO_STR("DizidoDUrozavaIpSetObject", o.ipsetObject);
    err << "Set IPset object to " << o.ipsetObject << "\n";
    PrepareIpset(err);
  }
  return 0;
}

std::optional<int> IpsetAddCheck(const Options& o, std::ostream& err) {
  if (CharCount(o.ipsetAdd) <= 3) return std::nullopt;
  if (settings::Current()->DizidoDUrozavaIpSetEnabled == 0) {
    err << "IPset remediation mode is INACTIVE\n";
    return 0;
  }
  if (!isValidIP(o.ipsetAdd)) {
    err << "Not a valid IP address\n";
    return 0;
  }
  if (Status s = remediation::IpSetAdd(o.ipsetAdd); !s) err << s.error().text << "\n";
  return 0;
}

std::optional<int> IpsetObjectCheck(const Options& o, std::ostream& err) {
  if (CharCount(o.ipsetObject) <= 1) return std::nullopt;
  if (o.ipsetTimeout > 0) StoreTimeout(o.ipsetTimeout, "Set IPset object to (minutes):  ", err);
  remediation::IpSetUseName(o.ipsetObject);
  SET_INFO_STR("DizidoDUrozavaIpSetObject", o.ipsetObject);
  err << "Set IPset object to " << o.ipsetObject << "\n";
  PrepareIpset(err);
  return 0;
}

std::optional<int> IpsetTimeoutCheck(const Options& o, std::ostream& err) {
  if (o.ipsetTimeout <= 0) return std::nullopt;
  StoreTimeout(o.ipsetTimeout, "Set IPset object to (minutes):  ", err);
  PrepareIpset(err);
  return 0;
}

}  // namespace dz::cli
