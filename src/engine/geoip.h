// Country rules: looks an address up in the local GeoLite2 country database and applies
// the allow and deny lists to its reputation record. Keeps no state: the database is
// opened and closed at every lookup, so a file replaced by the updater is used at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/record.h"

namespace dz::settings {
struct Config;
}

namespace dz::engine {

// What the database holds for one address; every field is empty when it is not covered.
struct GeoIPRecord {
  std::string isoCode;  // upper case, as stored
  std::string country;  // English country name
  std::string city;     // English city name (a country database has none)
};

// "<BrimtaGeoIPDBPath>/GeoLite2-Country.mmdb" from the in-memory settings.
std::string GeoIPDatabasePath(const settings::Config& config);

// Looks the address up; an error when the database cannot be opened or read, or the text
// is no address. Logs both failures to the service log.
Result<GeoIPRecord> GetCountryName(const settings::Config& config, std::string_view ip);

// True when the code is in the list: "all" holds every code, "none" no code, otherwise
// an exact match with one item of the comma-separated list (items are not trimmed).
bool GeoIPMatches(std::string_view code, std::string_view list);

// Applies the country rules for the destination port (0 or less: none) to the record and
// returns the updated copy; a denial sets GeoIPRule "FOUND", CachesResult "BAD" and GeoIPLog.
AddressRecord CheckIP(const settings::Config& config, int64_t port, AddressRecord record);

}  // namespace dz::engine
