// Protected addresses: the reserved ranges of base/ipaddr and a snapshot of the host's own.
#include "remediation/protected_addresses.h"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ipaddr.h"
#include "base/snapshot.h"
#include "platform/interface_addr.h"
#include "platform/log.h"

namespace dz::remediation {
namespace {

using HostList = std::vector<std::string>;

// Null until the first read.
Snapshot<HostList>& Hosts() {
  static Snapshot<HostList> hosts{nullptr};
  return hosts;
}

std::shared_ptr<const HostList> CurrentHosts() {
  std::shared_ptr<const HostList> hosts = Hosts().load();
  if (hosts) return hosts;
  RefreshHostAddresses();
  hosts = Hosts().load();
  return hosts ? hosts : std::make_shared<const HostList>();
}

}  // namespace

std::optional<std::string> ProtectedReason(std::string_view entry) {
  if (std::optional<std::string_view> range = ReservedRangeOf(entry)) return std::string(*range);
  for (const std::string& host : *CurrentHosts()) {
    if (NetworksOverlap(entry, host)) return fmt::format("address of this host ({})", host);
  }
  return std::nullopt;
}

void RefreshHostAddresses() {
  Result<std::vector<std::string>> addresses = HostAddresses();
  if (!addresses) {
    log::Warn()
        .Err(addresses.error().text)
        .Msg("Cannot read the host's addresses, the known ones stay protected");
    return;
  }
  Hosts().store(std::make_shared<const HostList>(std::move(*addresses)));
}

}  // namespace dz::remediation
