// The pfSense backend: blocks addresses through one host alias on a pfSense firewall.
// Owns the local alias table (the list of record, one SQLite file opened per operation)
// and the rebuild that uploads the alias from the table's live rows, dropping expired ones.
// Every change writes the table first, so a failed upload is repaired by the next rebuild.
// With DizidoDUrozavaIPv6 on, IPv6 addresses are kept (canonical text) in a second table,
// pfsense6, and go into the same alias.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "remediation/pfsense_api.h"
#include "sources/localdb.h"

namespace dz::remediation {

// The firewall's base address "scheme://host[:port]" from DizidoDUrozavaPfSenseAddr; empty
// when the setting is not a URL with a host. Ports 80 and 443 are left out; port 80 means
// http. In trace mode a setting without a port is reported on err.
std::string PFSenseApiURL(std::ostream& err = std::cerr);

// Opens the table's database, creating its directory (0755) and file when missing.
Result<sources::SqliteDb> ConnectDBPfSense();
// Creates the table when missing.
Status CreatepfSenseDB();

// The values of a new row: the address number, now and the expiry (now + TTL minutes).
struct PfSenseRowValues {
  int64_t ipaddr = 0;
  int64_t zDate = 0;
  int64_t expire = 0;
};
PfSenseRowValues PfSenseComment(std::string_view address);

// Fills content's address and detail from the table's live rows, latest expiry first, after
// checking that the firewall answers. Expired rows are deleted (failing to open the database
// again for that is the error); in listing form the table is printed on out instead and
// nothing is deleted.
Status PFSenseAlias(bool listing, PfSenseAliasRequest& content, std::ostream& out = std::cout);

// Blocks one dotted IPv4 address (or, switch on, one IPv6 address), or imports a file when
// the value names one. An address
// already in the table is refused (its expiry is not extended) and nothing is uploaded.
Status PFSenseAddAdr(const std::string& value, std::ostream& out = std::cout, std::ostream& err = std::cerr);
// Imports a file of addresses (one per line, optionally followed by white space and other
// text; "#" lines skipped; IPv6 ones with the switch on) in one transaction, then uploads
// and applies the alias.
Status PfSenseBulk(const std::string& path, std::ostream& out = std::cout, std::ostream& err = std::cerr);
// Unblocks one address: removes its row (absent is fine) and rebuilds the alias. A value
// that is not an address (of an enabled family) matches no row and still rebuilds the alias.
Status PFSenseDelAdr(const std::string& address);
// Cleaning job: rebuilds and uploads the alias; failures go to the service log.
void PFsenseScan();
// Empties the table, then deletes and recreates the alias, or empties it when the firewall
// refuses the delete.
Status PFSenseReset(std::ostream& err = std::cerr);
// Alias name -> number of addresses, for the status report.
Result<std::map<std::string, int64_t>> PfSenseListAliases();

// Test hook: runs before every open of the table's database, and an error it returns is
// that open's; an empty hook restores plain opens.
void SetPfSenseOpenHookForTesting(std::function<Status()> hook);

}  // namespace dz::remediation
