#include "cli/db_commands.h"

#include "app/runtime.h"

#include "engine/engine.h"

#include <string>
#include <vector>

#include "cli/option_values.h"
#include "sources/localdb.h"

namespace dz::cli {
namespace {

namespace db = dz::sources;

// Prints an operation's error on err; the run still ends with status 0.
CheckResult PrintErrorAndEnd(const Status& s, std::ostream& err) {
  if (!s) err << s.error().text << "\n";
  return 0;
}

// CreateDB before an edit that may be the first one; nullopt when it worked.
CheckResult CreateDbOrPanic(std::ostream& out) {
  Status s = db::CreateDB();
  if (s) return std::nullopt;
  out << "Panic: Unable to create database " << s.error().text << "\n";
  return 1;
}

void PrintSource(const std::string& row, std::ostream& out) {
  std::vector<std::string> f = db::SplitSourceRow(row);
  f.resize(7);  // a shorter row cannot come from the listing; keep the indexing safe
  const char* state = f[2] == "1" ? "ENABLED" : "DISABLED";
  if (f[3].starts_with("rbl://")) {
    out << "RBL Source: id:" << f[0] << " [" << f[1] << "] " << state << " \"" << f[3] << "\"\n";
    return;
  }
  out << "HTTP Source: id:" << f[0] << " [" << f[1] << "] " << state << " \"" << f[3] << "\" " << f[5]
      << " record(s)\n";
}

}  // namespace

CheckResult WhitelistAddDomainCheck(const Options& o, std::ostream&, std::ostream& err) {
  if (o.whitelistAddDomain.empty()) return std::nullopt;
  if (Status s = db::AddWhiteDomain(o.whitelistAddDomain); !s) {
    err << "Failed to add domain " << o.whitelistAddDomain << " " << s.error().text << "\n";
    return 1;
  }
  err << "Success to add whitelisted domain " << o.whitelistAddDomain << "\n";
  return 0;
}

CheckResult WhitelistDelDomainCheck(const Options& o, std::ostream&, std::ostream& err) {
  if (o.whitelistDelDomain <= 0) return std::nullopt;
  if (Status s = db::DelWhiteDomain(o.whitelistDelDomain); !s) {
    err << "Failed to delete domain " << o.whitelistDelDomain << " " << s.error().text << "\n";
    return 1;
  }
  err << "Success to delete whitelisted domain " << o.whitelistDelDomain << "\n";
  return 0;
}

CheckResult QuickDefaultsCheck(const Options& o, std::ostream& out, std::ostream& err) {
  if (!o.quickDefaults) return std::nullopt;
  (void)db::CreateDB();  // a failure shows in the first insert
  return db::AddDefaultDatabases(out, err) ? 0 : 1;
}

CheckResult ListSourcesCheck(const Options& o, std::ostream& out, std::ostream&) {
  if (!o.listSources) return std::nullopt;
  auto rows = db::ListSources();
  if (!rows) {
    out << "Panic: Unable to list ressources " << rows.error().text << "\n";
    return 1;
  }
  for (const auto& row : *rows) PrintSource(row, out);
  return 0;
}

CheckResult WhitelistListDomainCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream&) {
  engine::Engine& engine = rt.engine();
  if (!o.whitelistListDomain) return std::nullopt;
  return db::ListWhiteDomains(engine, out) ? 0 : 1;
}

CheckResult DeleteSourceCheck(const Options& o, std::ostream&, std::ostream& err) {
  if (o.deleteSource <= 0) return std::nullopt;
  return PrintErrorAndEnd(db::DeleteSource(o.deleteSource), err);
}

CheckResult DisableSourceCheck(const Options& o, std::ostream&, std::ostream& err) {
  if (o.disableSource <= 0) return std::nullopt;
  return PrintErrorAndEnd(db::SetSourceEnabled(o.disableSource, 0), err);
}

CheckResult EnableSourceCheck(const Options& o, std::ostream&, std::ostream& err) {
  if (o.enableSource <= 0) return std::nullopt;
  return PrintErrorAndEnd(db::SetSourceEnabled(o.enableSource, 1), err);
}

CheckResult SourceIPv6Check(const Options& o, std::ostream&, std::ostream& err) {
  const bool on = o.enableIpv6Source > 0;
  const int64_t id = on ? o.enableIpv6Source : o.disableIpv6Source;
  if (id <= 0) return std::nullopt;
  if (Status s = db::SetSourceIPv6(id, on ? 1 : 0); !s) {
    err << s.error().text << "\n";
    return 1;
  }
  err << "Source " << id
      << (on ? " is asked about IPv6 addresses too\n" : " is asked about IPv4 addresses only\n");
  return 0;
}

CheckResult AddSourceCheck(const Options& o, std::ostream& out, std::ostream&) {
  if (CharCount(o.addSource) <= 4) return std::nullopt;
  if (auto failed = CreateDbOrPanic(out)) return failed;
  if (Status s = db::AddSource(o.addSource); !s) {
    out << "Panic: Unable to this ressource " << s.error().text << "\n";
    return 1;
  }
  out << "Success\n";
  return 0;
}

CheckResult WhitelistAddCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err) {
  if (CharCount(o.whitelistAdd) <= 4) return std::nullopt;
  // A network the check never finds would only look protected. The delete takes such
  // entries still, so old databases can be cleaned.
  if (auto refused = UnfindableWhitelist(o.whitelistAdd)) {
    err << *refused << "\n";
    return 1;
  }
  if (auto failed = CreateDbOrPanic(out)) return failed;
  if (Status s = db::AddWhiteIP(o.whitelistAdd, rt.settings().Current()->DizidoDUrozavaIPv6 == 1); !s)
    return PrintErrorAndEnd(s, err);
  err << "Success add whitelisted record(s)\n";
  return 0;
}

CheckResult WhitelistDelCheck(app::Runtime& rt, const Options& o, std::ostream&, std::ostream& err) {
  if (CharCount(o.whitelistDel) <= 4) return std::nullopt;
  if (Status s = db::RMWhiteIP(o.whitelistDel, rt.settings().Current()->DizidoDUrozavaIPv6 == 1); !s)
    return PrintErrorAndEnd(s, err);
  err << "Success remove whitelisted record(s)\n";
  return 0;
}

CheckResult WhitelistListCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err) {
  engine::Engine& engine = rt.engine();
  if (!o.whitelistList) return std::nullopt;
  if (Status s = db::WhiteListDumpCmdLine(out); !s) err << s.error().text << "\n";
  if (Status s = db::ListWhiteDomains(engine, out); !s) err << s.error().text << "\n";
  return 0;
}

}  // namespace dz::cli
