// The command-line checks that act on the local database: sources, white domains and
// whitelisted addresses. Each returns the exit status when its condition holds and the
// run ends, nullopt when its condition does not hold.
#pragma once

#include <optional>
#include <ostream>

#include "cli/options.h"

namespace dz::engine {
struct Engine;
}

namespace dz::app {
class Runtime;
}

namespace dz::cli {

using CheckResult = std::optional<int>;

CheckResult WhitelistAddDomainCheck(const Options& o, std::ostream& out, std::ostream& err);
CheckResult WhitelistDelDomainCheck(const Options& o, std::ostream& out, std::ostream& err);
CheckResult QuickDefaultsCheck(const Options& o, std::ostream& out, std::ostream& err);
CheckResult ListSourcesCheck(const Options& o, std::ostream& out, std::ostream& err);
CheckResult WhitelistListDomainCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                     std::ostream& err);
CheckResult DeleteSourceCheck(const Options& o, std::ostream& out, std::ostream& err);
CheckResult DisableSourceCheck(const Options& o, std::ostream& out, std::ostream& err);
CheckResult EnableSourceCheck(const Options& o, std::ostream& out, std::ostream& err);
// -enable-ipv6-source / -disable-ipv6-source: whether a DNS blocklist is asked about IPv6.
CheckResult SourceIPv6Check(const Options& o, std::ostream& out, std::ostream& err);
CheckResult AddSourceCheck(const Options& o, std::ostream& out, std::ostream& err);
CheckResult WhitelistAddCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err);
CheckResult WhitelistDelCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err);
CheckResult WhitelistListCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err);

}  // namespace dz::cli
