// The steps of one address's check that need no network: private networks, the IP
// whitelist, the reverse-name whitelist, the source cache by exact address and by network
// keys, and the verdict once the blocklists have spoken, then the country rules. The check
// (engine/check) runs them in order with its questions in between. Never stores or
// remediates the record. Debug trace lines are HTML fragments: values are escaped, the
// markup is our own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/record.h"

namespace dz::engine {

struct Engine;

// 1. Empty address, a verdict already set, private networks, the IP whitelist: the
//    decided record, or nothing (the record then holds the destination port).
std::optional<AddressRecord> DecideWithoutLookups(Engine& engine, int64_t port, AddressRecord& record);
// 2. Once the host name is known: whitelisted by its domain, or nothing.
std::optional<AddressRecord> DecideByHostname(Engine& engine, AddressRecord& record);
// 3. The source cache by exact address, then by network keys, broadest first.
struct CacheLookup;
CacheLookup LookupSourceCache(Engine& engine, const AddressRecord& record);
// 4. The listed hit, else the blocklists' outcome (when they were
//    asked), else the country rules, else "UNKNOWN".
AddressRecord DecideAfterLookups(Engine& engine, int64_t port, AddressRecord record,
                                 const CacheLookup& listed,
                                 const std::optional<Result<AddressRecord>>& blocklists);

// One source-cache lookup: "BAD" and the unpacked hit when the key is stored.
struct CacheLookup {
  std::string verdict;  // "BAD" or empty
  CacheRecords hit;
};
CacheLookup CheckInCache(Engine& engine, std::string_view key);

// In the IP whitelist table by itself or by one of its network keys (then remembered).
bool isWhitelisted(Engine& engine, std::string_view address);
// The host name lies below one of the whitelisted domains (not the domain itself).
bool isWhitelistedDOM(const Engine& engine, std::string_view hostname);

}  // namespace dz::engine
