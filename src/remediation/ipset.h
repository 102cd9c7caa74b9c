// Local ipset backend: bad addresses go into a kernel "hash:ip" set whose entries expire
// by the set's own default timeout. The set is named by the in-memory
// DizidoDUrozavaIpSetObject; with IPv6 on, IPv6 addresses and networks go into its
// companion "hash:net" set of family inet6, named the same with "6" appended. Every
// kernel request goes through the ipset::IpsetClient its owner hands it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/ipset_client.h"
#include "platform/settings.h"

namespace dz::remediation {

// Set used instead of the configured one while CrowdSecCyberCrimeIPfeed is 1.
inline constexpr std::string_view kCrowdSecIpSet = "crowdsec-blacklists";

// The IPv6 companion of a set name.
std::string IPv6SetName(std::string_view name);
// An IPv6 address or network ("2001:db8::/64"), the text the IPv6 set takes.
bool IsIPv6Entry(std::string_view address);

// What an add did: the address went in (or, being IPv6 with IPv6 off, was ignored), or it
// was present already and its timeout was set again.
enum class IpSetAdded { Added, Renewed };

// The local ipset enforcement point. The settings are read at each call; the client's
// session serialises the kernel requests. Thread-safe.
class LocalIpset {
 public:
  LocalIpset(settings::Store& settings, ipset::IpsetClient& client);

  // The set an add or delete of this address uses: the companion for an IPv6 entry while
  // IPv6 is on, else the configured one.
  std::string IpSetNameFor(std::string_view address) const;

  // Makes sure the set (and, with IPv6 on, its companion) exists, creating it with the
  // configured timeout when missing. An empty set name is logged and reported as success.
  Status initIpset();
  // Adds one IPv4 address; with IPv6 on, an IPv6 address or network goes into the
  // companion set (with IPv6 off an IPv6 address is ignored). An entry already present
  // stays blocked: it gets the set's full timeout again.
  // A CrowdSec decision's duration (seconds, 0 when none) is the entry's own timeout, at
  // most the kernel's longest; without one the entry takes the set's default.
  Result<IpSetAdded> IpSetAddOrRenew(std::string_view address, int64_t durationSeconds = 0);
  // IpSetAddOrRenew without telling the two successes apart.
  Status IpSetAdd(std::string_view address);
  // Deletes one IPv4 address, or with IPv6 on an IPv6 address or network from the
  // companion (with IPv6 off IPv6 is ignored); an entry not in the set is success.
  Status DelIPSetIP(std::string_view address);
  // Destroys the named set.
  Status RemoveIPset(std::string_view name);
  // Switches the configured set to this name, destroying the set of the previous name
  // (and, with IPv6 on, its companion).
  void IpSetUseName(std::string_view name);

 private:
  // The set name in force: with the CrowdSec feed on, the in-memory name becomes its set.
  std::string SetName(const settings::Config& cfg);

  settings::Store& settings_;
  ipset::IpsetClient& client_;
};

}  // namespace dz::remediation
