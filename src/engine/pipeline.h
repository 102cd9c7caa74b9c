// The check of one address: private networks, IP whitelist, reverse-name whitelist,
// the source cache by exact address and by network keys, DNS blocklists and country
// rules, in that order; the first match decides. Never stores or remediates the record.
// Debug trace lines are HTML fragments: values are escaped, the markup is our own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/record.h"

namespace dz::engine {

// The record with its verdict (CachesResult and MemoryCache) for traffic to the port.
MemoryStruct CheckIPFromCaches(int64_t port, MemoryStruct record);

// One source-cache lookup: "BAD" and the unpacked hit when the key is stored.
struct CacheLookup {
  std::string verdict;  // "BAD" or empty
  CacheRecords hit;
};
CacheLookup CheckInCache(std::string_view key);

// In the IP whitelist table by itself or by one of its network keys (then remembered).
bool isWhitelisted(std::string_view address);
// The host name lies below one of the whitelisted domains (not the domain itself).
bool isWhitelistedDOM(std::string_view hostname);

}  // namespace dz::engine
