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
// What an add did: the address went in (or, being IPv6, was ignored), or it was present
// already and its timeout was set again.
enum class IpSetAdded { Added, Renewed };
// Adds one IPv4 address (IPv6 is ignored). An address already present stays blocked: its
// entry gets the set's full timeout again.
Result<IpSetAdded> IpSetAddOrRenew(std::string_view address);
// IpSetAddOrRenew without telling the two successes apart.
Status IpSetAdd(std::string_view address);
// Deletes one IPv4 address (IPv6 is ignored); an address not in the set is success.
Status DelIPSetIP(std::string_view address);
// Destroys the named set.
Status RemoveIPset(std::string_view name);
// Switches the configured set to this name, destroying the set of the previous name.
void IpSetUseName(std::string_view name);

}  // namespace dz::remediation
