// The setting groups of the command line: each stores the settings whose options were
// given (pfSense, buffer, REST API, logging, syslog, GeoIP, FortiGate, Proxmox) and
// tells whether it changed a setting, so the caller can show the matching report.
#pragma once

#include <iostream>

#include "cli/options.h"

namespace dz::cli {

// Messages (and store failures) go to out. Each returns true when a setting changed.
bool GroupP(const Options& options, std::ostream& out = std::cerr);  // pfSense
bool GroupB(const Options& options, std::ostream& out = std::cerr);  // repeat buffer
bool GroupH(const Options& options, std::ostream& out = std::cerr);  // REST API
bool GroupL(const Options& options, std::ostream& out = std::cerr);  // logging
// The syslog port (always stored when positive) and -syslog-on/-off are not a change.
bool GroupS(const Options& options, std::ostream& out = std::cerr);  // syslog
bool GroupG(const Options& options, std::ostream& out = std::cerr);  // GeoIP
bool GroupF(const Options& options, std::ostream& out = std::cerr);  // FortiGate
// -proxmox-disable stores and reports a change without applying the options after it.
bool GroupX(const Options& options, std::ostream& out = std::cerr);  // Proxmox

}  // namespace dz::cli
