// The reports of the remote enforcement points (pfSense, FortiGate, Proxmox): the
// settings in force and what the firewall answers now. A firewall that fails shows its
// error in the report's line; the report goes on.
#pragma once

#include <ostream>

namespace dz::cli {

void PFSenseRemediationHelp(std::ostream& out);
void FortigateRemediationHelp(std::ostream& out);
void ProxMoxRemediationHelp(std::ostream& out);

}  // namespace dz::cli
