// The command-line GeoIP test: shows an address's country and the verdict the country
// rules give it, without starting the daemon. Owns nothing.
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

// -geoip-test: nullopt when the option is empty, else the exit status (1 when the
// database cannot be read). Messages go to err; out is not written.
std::optional<int> GeoIPTestCheck(app::Runtime& rt, const Options& options, std::ostream& out,
                                  std::ostream& err);
// -geoip-update: one update of the GeoIP databases, in debug mode.
std::optional<int> GeoIPUpdateCheck(app::Runtime& rt, const Options& options, std::ostream& err);

}  // namespace dz::cli
