// The addresses of the host's network interfaces.
#pragma once

#include <string>

namespace dz {

// First non-loopback IPv4 address of the interface; "127.0.0.1" for "lo" or when none.
std::string InterfaceToIPv4(const std::string& name);

}  // namespace dz
