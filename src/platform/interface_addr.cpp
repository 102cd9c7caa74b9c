#include "platform/interface_addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "platform/log.h"

namespace dz {

std::string InterfaceToIPv4(const std::string& name) {
  const std::string fallback = "127.0.0.1";
  if (name == "lo") return fallback;
  if (if_nametoindex(name.c_str()) == 0) {
    log::Error().Msgf("Error 377: the interface {} did not exists, assume 127.0.0.1", name);
    return fallback;
  }
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    log::Error()
        .Err(std::strerror(errno))
        .Msgf("Error 393: Unable to find the ipv4 addr for {}, assume 127.0.0.1", name);
    return fallback;
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
  for (ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || name != a->ifa_name) continue;
    if (a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return text;
  }
  log::Error().Msgf("Error 408: Unable to the ipv4 addr from {}, assume 127.0.0.1", name);
  return fallback;
}

Result<std::vector<std::string>> HostAddresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return Error{fmt::format("getifaddrs: {}", std::strerror(errno))};
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (seen.insert(text).second) out.emplace_back(text);
  }
  return out;
}

}  // namespace dz
