#include "cli/firewall_commands.h"

#include "app/runtime.h"

#include <streambuf>
#include <string>

#include "cli/firewall_reports.h"
#include "platform/settings.h"
#include "remediation/fortigate.h"
#include "remediation/pfsense.h"
#include "remediation/proxmox.h"

namespace dz::cli {
namespace {

int Fail(std::ostream& err, std::string_view prefix, const Status& s) {
  err << prefix << s.error().text << "\n";
  return 1;
}

// Passes what a command prints on to a stream and keeps a copy, so that an error the
// command printed already is not printed a second time.
class Transcript : public std::streambuf {
 public:
  explicit Transcript(std::ostream& to) : to_(to) {}
  // True when the last line printed is exactly this text.
  bool EndsWithLine(std::string_view text) const {
    const std::string line = std::string(text) + "\n";
    if (!written_.ends_with(line)) return false;
    return written_.size() == line.size() || written_[written_.size() - line.size() - 1] == '\n';
  }

 protected:
  int overflow(int c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    to_.put(ch);
    written_.push_back(ch);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    to_.write(text, n);
    written_.append(text, static_cast<size_t>(n));
    return n;
  }
  int sync() override {
    to_.flush();
    return 0;
  }

 private:
  std::ostream& to_;
  std::string written_;
};

// -ipset-object, when given, names the Proxmox IPSet for this run.
std::string ProxmoxIpsetForRun(app::Runtime& rt, const Options& o) {
  if (CharCount(o.ipsetObject) > 1) {
    rt.settings().Update([&](settings::Config& cfg) { cfg.DizidoDUrozavaProxMoxIpSet = o.ipsetObject; });
  }
  return rt.settings().Current()->DizidoDUrozavaProxMoxIpSet;
}

}  // namespace

// --- pfSense ------------------------------------------------------------------------

std::optional<int> PfSenseStatusCheck(app::Runtime& rt, const Options& o, std::ostream& out) {
  if (!o.pfsenseStatus) return std::nullopt;
  rt.settings().LoadMemConfig();
  PFSenseRemediationHelp(rt, out);
  return 0;
}

std::optional<int> PfSenseAddCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err) {
  if (CharCount(o.pfsenseAdd) <= 2) return std::nullopt;
  rt.settings().LoadMemConfig();
  Transcript transcript(err);
  std::ostream printed(&transcript);
  Status s = rt.enforcement().pfsense().PFSenseAddAdr(o.pfsenseAdd, out, printed);
  if (s) return 0;
  // An upload failure is printed where it happens; other failures are not.
  if (transcript.EndsWithLine(s.error().text)) return 1;
  return Fail(err, "", s);
}

std::optional<int> PfSenseListCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                    std::ostream& err) {
  if (!o.pfsenseList) return std::nullopt;
  rt.settings().LoadMemConfig();
  remediation::PfSenseAliasRequest content;
  if (Status s = rt.enforcement().pfsense().PFSenseAlias(true, content, out); !s)
    return Fail(err, "Error ", s);
  return 0;
}

std::optional<int> PfSenseCleanCheck(app::Runtime& rt, const Options& o, std::ostream& err) {
  if (!o.pfsenseClean) return std::nullopt;
  rt.enforcement().pfsense().PFsenseScan();
  err << "Main: Cleaning done...\n";
  return 0;
}

std::optional<int> PfSenseDelCheck(app::Runtime& rt, const Options& o, std::ostream& err) {
  if (o.pfsenseDel.empty()) return std::nullopt;
  if (Status s = rt.enforcement().pfsense().PFSenseDelAdr(o.pfsenseDel); !s) return Fail(err, "", s);
  err << "Success...\n";
  return 0;
}

std::optional<int> PfSenseResetCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                     std::ostream& err) {
  if (!o.pfsenseReset) return std::nullopt;
  err << "Main: resettings the pfSense IPSet\n";
  rt.settings().LoadMemConfig();
  if (Status s = rt.enforcement().pfsense().PFSenseReset(err); !s) return Fail(err, "Error ", s);
  err << "Success\n";
  PFSenseRemediationHelp(rt, out);
  return 0;
}

// --- FortiGate ----------------------------------------------------------------------

std::optional<int> FortigateStatusCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                        std::ostream& err) {
  if (!o.fortigateStatus) return std::nullopt;
  rt.settings().LoadMemConfig();
  FortigateRemediationHelp(rt, out);
  out.flush();
  err << "\n";
  return 0;
}

std::optional<int> FortigateCleanCheck(app::Runtime& rt, const Options& o, std::ostream& err) {
  if (!o.fortigateClean) return std::nullopt;
  rt.enforcement().fortigate().FortiListScan();
  err << "Done\n";
  return 0;
}

std::optional<int> FortigateAddCheck(app::Runtime& rt, const Options& o, std::ostream& err) {
  if (o.fortigateAdd.empty()) return std::nullopt;
  if (Status s = rt.enforcement().fortigate().FortiAddAddress(o.fortigateAdd); !s)
    return Fail(err, "Failed: ", s);
  err << "Success: added " << o.fortigateAdd << "\n";
  return 0;
}

std::optional<int> FortigateDelCheck(app::Runtime& rt, const Options& o, std::ostream& err) {
  if (o.fortigateDel.empty()) return std::nullopt;
  if (Status s = rt.enforcement().fortigate().FortiDelAddress(o.fortigateDel); !s) {
    return Fail(err, "Error remove " + o.fortigateDel + " ", s);
  }
  err << "Success removed " << o.fortigateDel << "\n";
  return 0;
}

std::optional<int> FortigateListCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                      std::ostream& err) {
  if (!o.fortigateList) return std::nullopt;
  if (Status s = rt.enforcement().fortigate().FortiListAddressesHuman(out); !s) return Fail(err, "", s);
  return 0;
}

// --- Proxmox ------------------------------------------------------------------------

std::optional<int> ProxmoxBulkCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                    std::ostream& err) {
  if (CharCount(o.proxmoxBulk) <= 3) return std::nullopt;
  const std::string ipset =
      CharCount(o.proxmoxIpset) >= 3 ? o.proxmoxIpset : rt.settings().Current()->DizidoDUrozavaProxMoxIpSet;
  if (Status s = rt.enforcement().proxmox().ProxMoxBulk(o.proxmoxBulk, ipset, out, err); !s)
    return Fail(err, "", s);
  err << "Import Success in " << ipset << "\n";
  return 0;
}

std::optional<int> ProxmoxDelCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err) {
  if (CharCount(o.proxmoxDel) <= 2) return std::nullopt;
  if (rt.settings().Current()->DizidoDUrozavaProxMoxEnabled == 0) {
    err << "ProxMox Remediation is disabled, enable it first\n";
    return 1;
  }
  const std::string ipset = ProxmoxIpsetForRun(rt, o);
  if (Status s = rt.enforcement().proxmox().ProxMoxDelIPset(o.proxmoxDel, out); !s) return Fail(err, "", s);
  err << "Success removing " << o.proxmoxDel << " from " << ipset << "\n";
  return 0;
}

std::optional<int> ProxmoxListCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                    std::ostream& err) {
  if (!o.proxmoxList) return std::nullopt;
  auto entries = rt.enforcement().proxmox().ProxMoxGetIPset(out);
  if (!entries) {
    err << "Error: " << entries.error().text << "\n";
    return 0;
  }
  for (const auto& [cidr, comment] : *entries) err << cidr << " " << comment << "\n";
  return 0;
}

std::optional<int> ProxmoxAddCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err) {
  if (CharCount(o.proxmoxAdd) <= 2) return std::nullopt;
  if (Status s = rt.enforcement().proxmox().ProxMoxTestConnection(out); !s) return Fail(err, "", s);
  const std::string ipset = ProxmoxIpsetForRun(rt, o);
  if (Status s = rt.enforcement().proxmox().ProxMoxPutIPset(o.proxmoxAdd, out); !s) return Fail(err, "", s);
  err << "Success: " << o.proxmoxAdd << " in " << ipset << "\n";
  return 0;
}

std::optional<int> ProxmoxScanCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                    std::ostream& err) {
  if (!o.proxmoxScan) return std::nullopt;
  if (Status s = rt.enforcement().proxmox().ProxMoxTestConnection(out); !s) return Fail(err, "", s);
  const std::string ipset = ProxmoxIpsetForRun(rt, o);
  remediation::CleanResult cleaned = rt.enforcement().proxmox().ProxMoxCleanIPset(out, err);
  if (!cleaned.status) return Fail(err, "", cleaned.status);
  err << "Success: Cleaned " << cleaned.count << " from " << ipset << "\n";
  return 0;
}

}  // namespace dz::cli
