// The addresses no enforcement point is ever handed: the reserved ranges (loopback,
// "this network", limited broadcast, multicast) and the host's own interface addresses.
// Owns the list of host addresses, read at first use and again by RefreshHostAddresses,
// and replaced whole, so readers on any thread see the old list or the new one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/snapshot.h"

namespace dz::remediation {

class ProtectedAddresses {
 public:
  // Why the address or network must not be blocked (it is, lies in or overlaps a
  // reserved range or an address of this host), or nothing. Thread-safe.
  std::optional<std::string> ProtectedReason(std::string_view entry) const;

  // Reads the host's interface addresses again (daemon start, reload). When they cannot
  // be read the list in force stays, with a warning. Thread-safe.
  void RefreshHostAddresses();

 private:
  using HostList = std::vector<std::string>;

  std::shared_ptr<const HostList> CurrentHosts() const;
  // RefreshHostAddresses, also for the first read made by a const lookup.
  void ReadHosts() const;

  // Null until the first read.
  mutable Snapshot<HostList> hosts_{nullptr};
};

}  // namespace dz::remediation
