// FortiGate backend: blocks an address by creating an address object ("BrimtaPCAP:<number>",
// expiry in its comment) and setting one address group's members to exactly the program's
// objects; a cleaning job deletes expired objects. With DizidoDUrozavaIPv6 on, IPv6 addresses
// get IPv6 objects ("BrimtaPCAP:<address>") in the IPv6 group the same way. Owns the
// known-address sets (one per family, one lock each), rebuilt by every listing.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "base/result.h"
#include "remediation/fortigate_api.h"

namespace dz::remediation {

// Blocks one dotted IPv4 address (or, switch on, one IPv6 address); nothing is sent when it
// is already known to be there.
Status FortiAddAddress(const std::string& ip);
// Unblocks one dotted address: finds its object in a fresh listing and removes it.
Status FortiDelAddress(const std::string& ip);
// Rewrites the group without the object (a failure there is ignored), then deletes it.
Status FortiDel(const std::string& name);
// Sets the group's members to every listed object but leaveOut (compared ignoring case;
// empty leaves none out). With nothing left, the placeholder address is added instead.
Status FortiPutGroup(const std::string& leaveOut);

// Returned subnet text ("a.b.c.d 255.255.255.255") -> "name||comment". Refreshes the
// known-address set.
using FortiListing = std::map<std::string, std::string>;
Result<FortiListing> FortiListAddresses();
// The IPv6 objects: "<address>/128" -> "name||comment". Refreshes the IPv6 known set.
Result<FortiListing> FortiListAddresses6();

// Cleaning job: deletes every object whose expiry has passed (IPv6 ones too with the switch
// on); failures are logged. Nothing at all while DizidoDUrozavaFortigateAPI is not 1.
void FortiListScan();
// One line per object: subnet, name, date added, state; IPv6 objects after, switch on.
Status FortiListAddressesHuman(std::ostream& out);
// Reads the address group named by DizidoDUrozavaFortigateIPset.
Result<Response> FortiGetGroupJson();

struct FortiCount {
  int64_t members = 0;
  std::string version;  // "<version> Build <build> Vdom <vdom>"
};
// Status figures: members of the group and the firewall's version text.
Result<FortiCount> FortiAPICountAddresses();
// Members of the IPv6 group named by DizidoDUrozavaFortigateIPset6.
Result<int64_t> FortiCountAddresses6();
// The fixed address that keeps the IPv6 group from being empty.
std::string FortigatePlaceholder6();

// "Added:<local time> | TTL:<expiry as Unix seconds>".
std::string FortigateComment();

// Whether an address is in the known-address set.
bool FortiKnownAddress(const std::string& ip);

// Test hooks: empties the known-address set; replaces the clock (nullptr restores it).
void ResetFortiKnownAddressesForTesting();

}  // namespace dz::remediation
