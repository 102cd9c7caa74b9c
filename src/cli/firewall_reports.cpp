#include "cli/firewall_reports.h"

#include "app/runtime.h"

#include <fmt/format.h>

#include "app/schedules.h"
#include "cli/reports.h"
#include "platform/settings.h"
#include "remediation/fortigate.h"
#include "remediation/fortigate_api.h"
#include "remediation/pfsense.h"
#include "remediation/proxmox.h"
#include "sources/localdb.h"

namespace dz::cli {
namespace {

std::string ErrorBanner(std::string_view text) {
  return fmt::format("\t * * * * * Error {} * * * * *\n", text);
}

// The IPv6 group's count, or its error, on a line of its own.
void FortigateIPv6Records(app::Runtime& rt, std::ostream& out) {
  auto count = rt.enforcement().fortigate().FortiCountAddresses6();
  if (!count) {
    out << fmt::format("\tFortigate Error6.: {}\n", count.error().text);
    return;
  }
  out << fmt::format("\tFortigate Records6: {}\n", *count);
}

}  // namespace

void PFSenseRemediationHelp(app::Runtime& rt, std::ostream& out) {
  const auto cfg = rt.settings().Current();
  if (cfg->DizidoDUrozavaPfSenseEnable == 0) {
    out << fmt::format("\tpfSense Mode.....: {}\n", Active(false));
    return;
  }
  out << "\n"
      << fmt::format("\tpfSense Mode.....: {}\n", Active(true))
      << fmt::format("\tpfSense Address..: {}/api/v1\n", rt.enforcement().pfsense().PFSenseApiURL())
      << fmt::format("\tpfSense API KEY..: {}\n", MaskSecret(cfg->DizidoDUrozavaPfSenseAPIKEY))
      << fmt::format("\tpfSense Client ID: {}\n", cfg->DizidoDUrozavaPfSenseID)
      << fmt::format("\tIP addresses TTL.: {}mn\n", cfg->DizidoDUrozavaPfSenseTTL)
      << fmt::format("\tpfSense Alias....: {}\n", cfg->DizidoDUrozavaPfSenseIPset);
  if (Status created = sources::CreateDB(); !created) {
    out << ErrorBanner("CreateDB error " + created.error().text);
  }
  auto aliases = rt.enforcement().pfsense().PfSenseListAliases();
  if (!aliases) {
    out << ErrorBanner(aliases.error().text);
  } else if (auto it = aliases->find(cfg->DizidoDUrozavaPfSenseIPset); it != aliases->end()) {
    out << fmt::format("\tStored Addresses.: {}\n", it->second);
  } else {
    out << fmt::format("\t * * * * * Error {} alias not found ! * * * * *\n",
                       cfg->DizidoDUrozavaPfSenseIPset);
  }
  out << "\n";
}

void FortigateRemediationHelp(app::Runtime& rt, std::ostream& out) {
  const auto cfg = rt.settings().Current();
  if (cfg->DizidoDUrozavaFortigateAPI == 0) {
    out << fmt::format("\tFortigate Mode...: {}\n", Active(false));
    return;
  }
  out << "\n"
      << fmt::format("\tFortigate Mode...: {}\n", Active(true))
      << fmt::format("\tFortigate API....: {}\n", remediation::FortigateApiURL(*cfg))
      << fmt::format("\tFortigate API KEY: {}\n", MaskSecret(cfg->DizidoDUrozavaFortigateUser))
      << fmt::format("\tFortigate Group..: {}\n", cfg->DizidoDUrozavaFortigateIPset)
      << fmt::format("\tDummy IP Group...: {}\n", cfg->DizidoDUrozavaFortigateDummy);
  const bool ipv6 = cfg->DizidoDUrozavaIPv6 == 1;
  if (ipv6) {
    out << fmt::format("\tFortigate Group6.: {}\n", cfg->DizidoDUrozavaFortigateIPset6)
        << fmt::format("\tDummy IP Group6..: {}\n", remediation::FortigatePlaceholder6());
  }
  out << fmt::format("\tFortigate Vdom...: {}\n", cfg->DizidoDUrozavaFortigateVdom)
      << fmt::format("\tIP addresses TTL.: {}mn\n", cfg->DizidoDUrozavaFortigateTTL);
  auto count = rt.enforcement().fortigate().FortiAPICountAddresses();
  if (!count) {
    out << fmt::format("\tFortigate Error..: {}\n", count.error().text);
  } else {
    out << fmt::format("\tFortigate Version.: {}\n", count->version)
        << fmt::format("\tFortigate Records.: {}\n", count->members);
  }
  if (ipv6) FortigateIPv6Records(rt, out);
  out << "\n";
}

void ProxMoxRemediationHelp(app::Runtime& rt, std::ostream& out) {
  const auto cfg = rt.settings().Current();
  if (cfg->DizidoDUrozavaProxMoxEnabled == 0) {
    out << fmt::format("\tProxMox Mode.....: {}\n", Active(false));
    return;
  }
  out << "\n"
      << fmt::format("\tProxMox Mode.....: {}\n", Active(true))
      << fmt::format("\tProxMox Address..: {}@{}\n", cfg->DizidoDUrozavaProxMoxuser,
                     cfg->DizidoDUrozavaProxMoxServer)
      << fmt::format("\tProxMox IPSet....: {}\n", cfg->DizidoDUrozavaProxMoxIpSet)
      << fmt::format("\tProxMox Timeout..: {}mn\n", cfg->DizidoDUrozavaProxMoxTTL)
      << fmt::format("\tProxMox Schedule.: {}mn ({})\n", cfg->DizidoDUrozavaProxMoxSched,
                     app::getProxMoxSchedulePattern(rt.settings()));
  if (Status connected = rt.enforcement().proxmox().ProxMoxTestConnection(out); !connected) {
    out << fmt::format("\tProxMox Connect..: {}\n", connected.error().text);
    return;
  }
  out << fmt::format("\tProxMox Connect..: {}\n", "Success");
  auto entries = rt.enforcement().proxmox().ProxMoxGetIPset(out);
  if (!entries) {
    out << fmt::format("\tProxMox Records..: {}\n", entries.error().text);
  } else {
    out << fmt::format("\tProxMox Records..: {}\n", entries->size());
  }
}

}  // namespace dz::cli
