// Local syslog client: detection lines to the host's syslog socket (in the private
// root), facility kern, severity info, tag "kernel". One datagram connection per call,
// so any thread may call it; an unreachable socket loses the line silently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dz::log {

// Sends one line; an empty line sends nothing.
void WriteToSyslog(std::string_view line);

// The local time stamp of a syslog line: "Jan  2 15:04:05" (English month, day padded
// with a space).
std::string SyslogStamp(int64_t unixSeconds);

}  // namespace dz::log
