// GeoIP database updater: writes the updater configuration file from the settings and keeps
// the GeoLite2 databases current over MaxMind's update protocol (HTTP basic authentication,
// a request conditional on the installed file's MD5, gzip bodies installed by rename).
// Nothing is kept between runs but the configuration file, the lock file and the databases.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/settings.h"
#include "sources/downloader.h"

namespace dz::sources {

// The editions kept current, in this order.
inline constexpr std::array<std::string_view, 3> kGeoIPEditions = {"GeoLite2-City", "GeoLite2-Country",
                                                                   "GeoLite2-ASN"};
// Host name of MaxMind's update service, as written to the configuration file.
inline constexpr std::string_view kMaxMindHost = "updates.maxmind.com";
// Editions fetched at a time.
inline constexpr int kGeoIPParallelism = 2;

// The database directory in force: BrimtaGeoIPDBPath, or the built-in default when empty.
std::string GeoIPDatabaseDirectory(const settings::Config& config);

// The configuration file's seven lines for these settings, joined by line feeds.
std::string GeoIPConfContent(const settings::Config& config);

// The path without redundant separators, "." elements or resolvable ".." elements, and
// without a trailing slash ("." for an empty path).
std::string CleanPath(std::string_view path);

// How the updater is started; the directory, when not empty, overrides the file's.
struct GeoIPUpdaterOptions {
  std::string configFile;
  std::string databaseDirectory;
  int parallelism = 1;
  bool verbose = false;  // each step as a debug message
  bool output = false;   // per-edition results as JSON on standard output
};

// A configured updater: the configuration file's values with the options applied.
struct GeoIPUpdaterConfig {
  int64_t accountID = 0;
  std::string licenseKey;
  std::vector<std::string> editionIDs;
  std::string databaseDirectory;
  std::string host;
  std::string lockFile;
  bool preserveFileTimes = false;
  int parallelism = 1;
  bool verbose = false;
  bool output = false;
};

// Reads the configuration file named by the options. Fails on an unreadable file, an
// unknown keyword, a malformed value or a missing account, key or edition list.
Result<GeoIPUpdaterConfig> NewGeoIPUpdaterConfig(const GeoIPUpdaterOptions& options);

// Updates every edition once, `parallelism` at a time, under the lock file. An edition whose
// installed MD5 the service confirms is not downloaded; a new one is written beside the old
// and renamed over it only when complete and verified. Errors of all editions are joined.
Status RunGeoIPUpdater(const Downloader& downloads, const GeoIPUpdaterConfig& config);

// Writes the configuration file from the in-memory settings and runs the updater once.
Status UpdateGeoIP(const settings::Store& store, const Downloader& downloads);

// The scheduled job: runs UpdateGeoIP and logs its outcome.
void ScheduleGeoip(const settings::Store& store, const Downloader& downloads);

}  // namespace dz::sources
