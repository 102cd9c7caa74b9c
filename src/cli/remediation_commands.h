// The command-line side of remediation: the CrowdSec bouncer commands `add` and `del`,
// and the local ipset checks (-enable-ipset, -ipset-add, -ipset-object, -ipset-timeout).
// Owns nothing; messages go to err.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace dz::app {
class Runtime;
}

namespace dz::cli {

// "add <ip> <seconds> <reason> [decision JSON]": status 1 with fewer than three arguments,
// for an IPv6 address or network while IPv6 is off (nothing could block it), and for a
// protected address (the host's own, a reserved range), refused in the decision log.
int BouncerAdd(app::Runtime& rt, const std::vector<std::string>& args, std::ostream& err);
// "del <ip> ...": status 1 without an address.
int BouncerDel(app::Runtime& rt, const std::vector<std::string>& args, std::ostream& err);

// Each returns nullopt when its option is not given (or too short), else the exit status.
std::optional<int> EnableIpsetCheck(app::Runtime& rt, const Options& o, std::ostream& err);
std::optional<int> IpsetAddCheck(app::Runtime& rt, const Options& o, std::ostream& err);
std::optional<int> IpsetObjectCheck(app::Runtime& rt, const Options& o, std::ostream& err);
std::optional<int> IpsetTimeoutCheck(app::Runtime& rt, const Options& o, std::ostream& err);

}  // namespace dz::cli
