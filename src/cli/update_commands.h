// The command-line checks that download the sources: -update-sources and the
// -quick-setup-ipset first-run setup. Owns nothing.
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

// Each returns nullopt when its option is not given, else the exit status.
std::optional<int> UpdateSourcesCheck(app::Runtime& rt, const Options& o, std::ostream& out);
std::optional<int> QuickSetupIpsetCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                        std::ostream& err);

}  // namespace dz::cli
