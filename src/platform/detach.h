// Starting the background copy of a daemon: a new session, no terminal, a locked PID
// file inherited across exec. The copy's exec (or lock) failure comes back to the
// starting process over a close-on-exec pipe, so a copy that never ran is an error.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace dz {

// Forks, and in the child: setsid, umask 027, an exclusive non-blocking lock on lockFd
// (which stays open across exec), standard streams on /dev/null, then execv(exe, {arg0}).
// Returns the child's PID once the exec succeeded, or the error of the fork, the lock or
// the exec (errno text).
Result<pid_t> SpawnDetached(const std::string& exe, const std::string& arg0, int lockFd);

}  // namespace dz
