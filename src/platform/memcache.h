// Minimal memcached client for the settings mirror: each call opens its own connection
// to a Unix socket and closes it, with 100 ms limits on connecting and on each exchange,
// so a stopped or missing server only delays the caller briefly.
#pragma once

#include <string>

namespace dz::memcache {

// The item's value; "" on a miss or on any error.
std::string Get(const std::string& socketPath, const std::string& key);
// Stores the item without expiry and without flags; true when the server accepted it.
bool Set(const std::string& socketPath, const std::string& key, const std::string& value);

}  // namespace dz::memcache
