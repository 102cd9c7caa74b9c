// Local ipset backend: bad addresses go into a kernel "hash:ip" set whose entries expire
// by the set's own default timeout. The set is named by the in-memory
// DizidoDUrozavaIpSetObject; every kernel request goes through the shared ipset::IpsetClient.
#pragma once

#include <string_view>

#include "base/result.h"

namespace dz::remediation {

// Set used instead of the configured one while CrowdSecCyberCrimeIPfeed is 1.
inline constexpr std::string_view kCrowdSecIpSet = "crowdsec-blacklists";

// Makes sure the set exists, creating it with the configured timeout when missing.
// An empty set name is logged and reported as success.
Status initIpset();
// Adds one IPv4 address (IPv6 is ignored); an address already present is "exist".
Status IpSetAdd(std::string_view address);
// Deletes one IPv4 address (IPv6 is ignored); an address not in the set is success.
Status DelIPSetIP(std::string_view address);
// Destroys the named set.
Status RemoveIPset(std::string_view name);
// Switches the configured set to this name, destroying the set of the previous name.
void IpSetUseName(std::string_view name);

}  // namespace dz::remediation
