// The setting groups of the command line: each stores the settings whose options were
// given (pfSense, buffer, REST API, logging, syslog, GeoIP, FortiGate, Proxmox, nftables,
// XDP, CrowdSec) and tells whether it changed a setting, so the caller can show the
// matching report.
#pragma once

#include <cstdint>
#include <iostream>
#include <string_view>

#include "cli/options.h"

namespace dz::app {
class Runtime;
}

namespace dz::cli {

// Store one setting; a failed write prints "Unable to save setting <key>" to out and gives
// false, so the caller leaves out its confirmation.
bool SaveInt(app::Runtime& rt, std::string_view key, int64_t value, std::ostream& out);
bool SaveText(app::Runtime& rt, std::string_view key, std::string_view value, std::ostream& out);

// Messages (and store failures) go to out. Each returns true when a setting changed, also
// when its write failed, so the report that follows shows what the store holds.
bool GroupP(app::Runtime& rt, const Options& options, std::ostream& out = std::cerr);  // pfSense
bool GroupB(app::Runtime& rt, const Options& options, std::ostream& out = std::cerr);  // repeat buffer
bool GroupH(app::Runtime& rt, const Options& options, std::ostream& out = std::cerr);  // REST API
bool GroupL(app::Runtime& rt, const Options& options, std::ostream& out = std::cerr);  // logging
// The syslog port (always stored when positive) and -syslog-on/-off are not a change.
bool GroupS(app::Runtime& rt, const Options& options, std::ostream& out = std::cerr);  // syslog
bool GroupG(app::Runtime& rt, const Options& options, std::ostream& out = std::cerr);  // GeoIP
bool GroupF(app::Runtime& rt, const Options& options, std::ostream& out = std::cerr);  // FortiGate
// -proxmox-disable stores and reports a change without applying the options after it.
bool GroupX(app::Runtime& rt, const Options& options, std::ostream& out = std::cerr);  // Proxmox
// A table or set name nft would not take as a plain name is refused, never stored. With
// nftables on, the set is then made ready (an error is said to out).
bool GroupN(app::Runtime& rt, const Options& options, std::ostream& out = std::cerr);  // nftables
// The report shown after GroupN (reports.cpp): the nftables lines of the remediation section.
void NftRemediationHelp(app::Runtime& rt, std::ostream& out);

// -disable-xdp also detaches our XDP program and removes what it pinned, nothing else (an
// error is said to out). Loading it is the daemon start's.
bool GroupXdp(app::Runtime& rt, const Options& options, std::ostream& out = std::cerr);  // XDP
// The report shown after GroupXdp (reports.cpp): the settings, and the pinned maps' figures.
void XdpRemediationHelp(app::Runtime& rt, std::ostream& out);

enum class GroupOutcome { Unchanged, Changed, Refused };
// Switching the stream on without a way to log in (a bouncer key, or a client certificate
// with its key, given now or stored), or the alert push on without a machine and its
// password, is refused before anything of the group is stored: Refused, with the reason
// said to out. The key and the password are never echoed.
GroupOutcome GroupC(app::Runtime& rt, const Options& options, std::ostream& out = std::cerr);  // CrowdSec
// The report shown after GroupC (reports.cpp); the key and the password show only whether
// they are set.
void CrowdSecRemediationHelp(app::Runtime& rt, std::ostream& out);

}  // namespace dz::cli
