// Protected addresses: the reserved ranges of base/ipaddr and a snapshot of the host's own.
#include "remediation/protected_addresses.h"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ipaddr.h"
#include "platform/interface_addr.h"
#include "platform/log.h"

namespace dz::remediation {

std::shared_ptr<const ProtectedAddresses::HostList> ProtectedAddresses::CurrentHosts() const {
  std::shared_ptr<const HostList> hosts = hosts_.load();
  if (hosts) return hosts;
  ReadHosts();
  hosts = hosts_.load();
  return hosts ? hosts : std::make_shared<const HostList>();
}

void ProtectedAddresses::ReadHosts() const {
  Result<std::vector<std::string>> addresses = HostAddresses();
  if (!addresses) {
    log::Warn()
        .Err(addresses.error().text)
        .Msg("Cannot read the host's addresses, the known ones stay protected");
    return;
  }
  hosts_.store(std::make_shared<const HostList>(std::move(*addresses)));
}

std::optional<std::string> ProtectedAddresses::ProtectedReason(std::string_view entry) const {
  if (std::optional<std::string_view> range = ReservedRangeOf(entry)) return std::string(*range);
  for (const std::string& host : *CurrentHosts()) {
    if (NetworksOverlap(entry, host)) return fmt::format("address of this host ({})", host);
  }
  return std::nullopt;
}

void ProtectedAddresses::RefreshHostAddresses() { ReadHosts(); }

}  // namespace dz::remediation
