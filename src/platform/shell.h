// The shell runner: one command line through bash, its failure logged.
#pragma once

#include <string>

#include "base/child_process.h"

namespace dz {

// Outcome of a shell command: its status and whatever it wrote to stdout and stderr.
using ShellResult = ProgramResult;

// Runs `bash -c cmd` with stdin from /dev/null and stdout+stderr on one pipe. A start
// failure or a non-zero exit is logged as "Execute failed <cmd>" and returned as the
// error. The caller owns the command line: never build it from outside input.
ShellResult ExecuteShell(const std::string& cmd);

}  // namespace dz
