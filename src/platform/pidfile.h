// The PID file of the running daemon and the command-line actions on that daemon
// (reload and stop by signal).
#pragma once

#include <sys/types.h>

#include <iosfwd>
#include <string>

#include "base/result.h"

namespace dz::pidfile {

// Writes "<pid>\n" with mode 0644 (created or truncated).
Status writePIDToFile(const std::string& path, pid_t pid);
// Writes the own PID to the daemon's PID file.
Status WritePIDFile();
// The whole file, white space trimmed, as a decimal PID; an error and 0 otherwise.
Result<pid_t> GetPidFromPath(const std::string& path);
// True when the file names a PID other than 0 that a null signal can reach.
bool ProcessRunningByPID(const std::string& path);

// Send HUP / TERM to the daemon named by the PID file; print the outcome on the given
// streams and return the exit status for the command line.
int ReloadDaemon(std::ostream& out, std::ostream& err);
int StopDaemon(std::ostream& out, std::ostream& err);

}  // namespace dz::pidfile
