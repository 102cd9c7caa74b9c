// The PID file of the running daemon and the command-line actions on that daemon
// (reload and stop by signal). A PID counts as the daemon only while /proc shows it
// running this program's executable: after a crash the number may name anything.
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

// What a PID names, told by the executable that /proc/<pid>/exe links to: the one this
// process runs (the same path, also once replaced by an upgrade, or the same file), another
// program, or nothing that can be told (the link unreadable: another user's process, a
// zombie). A name in comm or cmdline is not asked: any process can take any name.
enum class Owner { ThisProgram, OtherProgram, Unknown };
Owner IdentifyProcess(pid_t pid);

// True when the file names a PID other than 0 that a null signal can reach and that is not
// another program (Unknown counts as running: a second copy beside an unseen one is worse
// than a refused start).
bool ProcessRunningByPID(const std::string& path);

// Send HUP / TERM to the daemon named by the PID file; print the outcome on the given
// streams and return the exit status for the command line. A PID that is not this program
// is signalled nothing (status 1).
int ReloadDaemon(std::ostream& out, std::ostream& err);
int StopDaemon(std::ostream& out, std::ostream& err);

}  // namespace dz::pidfile
