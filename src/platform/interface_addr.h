// The addresses of the host's network interfaces.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace dz {

// First non-loopback IPv4 address of the interface; "127.0.0.1" for "lo" or when none.
std::string InterfaceToIPv4(const std::string& name);

// Every IPv4 and IPv6 address of every interface of the host (its network namespace),
// up or down, as text without zone; an address held by two interfaces comes once.
Result<std::vector<std::string>> HostAddresses();

}  // namespace dz
