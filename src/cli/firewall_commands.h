// The command-line checks of the remote enforcement points: pfSense (-pfsense-status,
// -add, -list, -clean, -del, -reset), FortiGate (-fortigate-status, -clean, -add, -del,
// -list) and Proxmox (-proxmox-bulk, -del, -list, -add, -scan). Each returns nullopt when
// its option is not given (or too short), else the exit status. Reports go to out,
// messages to err.
#pragma once

#include <optional>
#include <ostream>

#include "cli/options.h"

namespace dz::cli {

std::optional<int> PfSenseStatusCheck(const Options& o, std::ostream& out);
std::optional<int> PfSenseAddCheck(const Options& o, std::ostream& out, std::ostream& err);
std::optional<int> PfSenseListCheck(const Options& o, std::ostream& out, std::ostream& err);
std::optional<int> PfSenseCleanCheck(const Options& o, std::ostream& err);
std::optional<int> PfSenseDelCheck(const Options& o, std::ostream& err);
std::optional<int> PfSenseResetCheck(const Options& o, std::ostream& out, std::ostream& err);

std::optional<int> FortigateStatusCheck(const Options& o, std::ostream& out, std::ostream& err);
std::optional<int> FortigateCleanCheck(const Options& o, std::ostream& err);
std::optional<int> FortigateAddCheck(const Options& o, std::ostream& err);
std::optional<int> FortigateDelCheck(const Options& o, std::ostream& err);
std::optional<int> FortigateListCheck(const Options& o, std::ostream& out, std::ostream& err);

std::optional<int> ProxmoxBulkCheck(const Options& o, std::ostream& out, std::ostream& err);
std::optional<int> ProxmoxDelCheck(const Options& o, std::ostream& out, std::ostream& err);
std::optional<int> ProxmoxListCheck(const Options& o, std::ostream& out, std::ostream& err);
std::optional<int> ProxmoxAddCheck(const Options& o, std::ostream& out, std::ostream& err);
std::optional<int> ProxmoxScanCheck(const Options& o, std::ostream& out, std::ostream& err);

}  // namespace dz::cli
