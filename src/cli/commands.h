// One process run of the command line: the run switches, the positional commands, the
// option checks in their fixed order, and the hand-over to the daemon start.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace dz::cli {

// args[0] is the program path as called. Returns the exit status.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace dz::cli
