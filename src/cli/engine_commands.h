// The command-line checks that run the reputation engine without the daemon: the
// PostgreSQL test, the check of one address and the load test. Owns nothing.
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

// Each returns nullopt when its option is not given, else the exit status. Messages go
// to err; out carries only the "Panic: Unable to Initialize cache" line.

// -postgres-status: connection, host trusted list and feed load against the host PostgreSQL.
std::optional<int> PostgresStatusCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                       std::ostream& err);
// -test-ip: full load, then the check of the address, printed as "<ip> <host> is <verdict>".
std::optional<int> TestIpCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err);
// -load-data: full load, then the loaded and skipped counts.
std::optional<int> LoadDataCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err);

}  // namespace dz::cli
