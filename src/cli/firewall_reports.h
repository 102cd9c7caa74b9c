// The reports of the remote enforcement points (pfSense, FortiGate, Proxmox): the
// settings in force and what the firewall answers now. A firewall that fails shows its
// error in the report's line; the report goes on.
#pragma once

#include <ostream>

namespace dz::app {
class Runtime;
}

namespace dz::cli {

void PFSenseRemediationHelp(app::Runtime& rt, std::ostream& out);
void FortigateRemediationHelp(app::Runtime& rt, std::ostream& out);
void ProxMoxRemediationHelp(app::Runtime& rt, std::ostream& out);

}  // namespace dz::cli
