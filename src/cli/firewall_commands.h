// The command-line checks of the remote enforcement points: pfSense (-pfsense-status,
// -add, -list, -clean, -del, -reset), FortiGate (-fortigate-status, -clean, -add, -del,
// -list) and Proxmox (-proxmox-bulk, -del, -list, -add, -scan). Each returns nullopt when
// its option is not given (or too short), else the exit status. Reports go to out,
// messages to err.
#pragma once

#include <optional>
#include <ostream>

#include "cli/options.h"

namespace dz::app {
class Runtime;
}

namespace dz::cli {

std::optional<int> PfSenseStatusCheck(app::Runtime& rt, const Options& o, std::ostream& out);
std::optional<int> PfSenseAddCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err);
std::optional<int> PfSenseListCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err);
std::optional<int> PfSenseCleanCheck(app::Runtime& rt, const Options& o, std::ostream& err);
std::optional<int> PfSenseDelCheck(app::Runtime& rt, const Options& o, std::ostream& err);
std::optional<int> PfSenseResetCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                     std::ostream& err);

std::optional<int> FortigateStatusCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                        std::ostream& err);
std::optional<int> FortigateCleanCheck(app::Runtime& rt, const Options& o, std::ostream& err);
std::optional<int> FortigateAddCheck(app::Runtime& rt, const Options& o, std::ostream& err);
std::optional<int> FortigateDelCheck(app::Runtime& rt, const Options& o, std::ostream& err);
std::optional<int> FortigateListCheck(app::Runtime& rt, const Options& o, std::ostream& out,
                                      std::ostream& err);

std::optional<int> ProxmoxBulkCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err);
std::optional<int> ProxmoxDelCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err);
std::optional<int> ProxmoxListCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err);
std::optional<int> ProxmoxAddCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err);
std::optional<int> ProxmoxScanCheck(app::Runtime& rt, const Options& o, std::ostream& out, std::ostream& err);

}  // namespace dz::cli
