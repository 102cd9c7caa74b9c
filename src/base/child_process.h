// Runs a host program from an argument vector, without a shell, so no text of ours or
// from outside is ever parsed as a command line. Owns the pipe that collects the
// program's combined output and waits for the child before returning.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace dz {

// Outcome of one program run: its status and what it wrote to stdout and stderr.
struct ProgramResult {
  Status status;
  std::string output;
};

// Runs argv[0] (an absolute path) with argv as its arguments, standard input from
// stdinPath (or /dev/null when empty), stdout and stderr on one pipe. A start failure,
// a non-zero exit or a signal is the error.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& stdinPath = "");

// The argument vector as one line, for messages only.
std::string ProgramLine(const std::vector<std::string>& argv, const std::string& stdinPath = "");

}  // namespace dz
