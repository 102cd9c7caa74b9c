// The check of one address with its network questions on a DNS loop: the host name
// (PTR) and every blocklist zone are asked at once, each still walking the resolvers in
// their order as the blocking check does, so the verdict and the record are the ones
// CheckIPFromCaches gives. Runs on the loop's thread; holds nothing between checks.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/dns_loop.h"
#include "engine/record.h"

namespace dz::engine {

struct Engine;

using CheckDone = std::function<void(AddressRecord)>;

// Checks the record's address for traffic to the port; `done` gets the decided record,
// at once when no question is needed, else from a later Poll of the loop.
void StartCheck(Engine& engine, dns::Loop& loop, int64_t port, AddressRecord record, CheckDone done);

// Fills in the host name as IpLookup does (unless the record has one), then `done`.
void StartHostnameLookup(Engine& engine, dns::Loop& loop, AddressRecord record, CheckDone done);

}  // namespace dz::engine
