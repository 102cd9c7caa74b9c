// The daemon: the start sequence after the command line found nothing to do, the
// detaching into the background, the schedulers, and the signal loop on the main thread
// (HUP reload, USR1 statistics, USR2 noted, TERM end, INT ignored).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace dz::engine {
struct Engine;
}

namespace dz::app {

class Runtime;

// Argument list of the detached copy; the copy recognises itself by it.
inline constexpr char kDetachedName[] = "[brimtapsniffer]";

// Runs the daemon start with the settings the command line loaded and the tables it built
// from them, then waits for signals; returns the exit status once every thread it
// started has ended. argv0 tells whether this process is the detached copy.
int RunDaemon(Runtime& commandLine, const std::string& argv0);

// Five info lines: memory, packets, syslog messages, FortiGate messages, bad addresses.
void OutStatistics(const engine::Engine& engine);

// "Memory usage: %.2f MB (%.2f GB)" from the resident set size; "" when unreadable.
std::string GetMemoryUsageByPID(pid_t pid);

}  // namespace dz::app
