// The check of one address, with its network questions on a DNS loop, one at a time in
// the check's order: the host name (PTR, each resolver in turn), whitelisted domains,
// the source cache, then the blocklist zones in table order, each asking the resolvers
// in turn, the first zone that lists the address ending the search; then the country
// rules. Many addresses are checked at once on one loop; within one address nothing is
// asked that the order would not reach. Runs on the loop's thread.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/dns_loop.h"
#include "engine/record.h"

namespace dz::engine {

struct Engine;

using CheckDone = std::function<void(AddressRecord&&)>;

// Checks the record's address for traffic to the port; `done` gets the decided record,
// at once when no question is needed, else from a later Poll of the loop.
void StartCheck(Engine& engine, dns::Loop& loop, int64_t port, AddressRecord record, CheckDone done);

// Fills in the host name (unless the record has one of more than two characters): the
// first PTR name any resolver gives, without its final ".", or "Unknown"; then `done`.
void StartHostnameLookup(Engine& engine, dns::Loop& loop, AddressRecord record, CheckDone done);

// The same two for a caller that needs the answer at once (the command line, the debug
// page, the inline mode): each runs on a DNS loop of its own until it ends.
AddressRecord CheckIPFromCaches(Engine& engine, int64_t port, AddressRecord record);
AddressRecord IpLookup(Engine& engine, AddressRecord record);

}  // namespace dz::engine
