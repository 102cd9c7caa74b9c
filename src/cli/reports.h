// The status reports of the command line: one area of the configuration each (logging,
// syslog, memory buffer, GeoIP, REST API) and the full report that strings them together
// with the daemon state, the sources, remediation and DNS. All read the in-memory
// settings (callers run LoadMemConfig first; the full report does so itself), write to
// `out` and never fail as a whole: an error is shown in its line and the report goes on.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace dz::engine {
struct Engine;
}

namespace dz::app {
class Runtime;
}

namespace dz::cli {

// Documentation sections the reports point to, in the installed README.
inline constexpr std::string_view kMemoryBufferDocAddress =
    "/usr/share/doc/dizidodurozava/README.md#memory-buffer";
inline constexpr std::string_view kRestApiDocAddress = "/usr/share/doc/dizidodurozava/README.md#rest-api";

// A secret as reports show it: every character but the last four replaced by '*'; four
// or fewer characters give "****"; empty stays empty.
std::string MaskSecret(std::string_view secret);
// "ACTIVE" for a switch that is on, "INACTIVE" otherwise.
inline const char* Active(bool on) { return on ? "ACTIVE" : "INACTIVE"; }

void LogConfig(app::Runtime& rt, std::ostream& out);
void syslogConfig(app::Runtime& rt, std::ostream& out);
void bufferConfig(app::Runtime& rt, std::ostream& out);
void GeoIPHelp(app::Runtime& rt, std::ostream& out);
void HTTPRouterHelp(app::Runtime& rt, std::ostream& out);
void CurrentConfig(app::Runtime& rt, std::ostream& out);

}  // namespace dz::cli
