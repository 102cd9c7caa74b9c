#include "cli/geoip_command.h"

#include "engine/engine.h"

#include "base/runflags.h"
#include "engine/geoip.h"
#include "engine/hotcache.h"
#include "sources/geoip_update.h"

namespace dz::cli {

std::optional<int> GeoIPTestCheck(engine::Engine& engine, const Options& options,
                                  [[maybe_unused]] std::ostream& out, std::ostream& err) {
  const std::string& ip = options.geoipTest;
  if (ip.empty()) return std::nullopt;
  // No destination port: the command line never matches an exempted port.
  engine::MemoryStruct verdict = engine::CheckIP(0, engine.hot.Get(ip));
  Result<engine::GeoIPRecord> found = engine::GetCountryName(ip);
  if (!found) {
    err << "Error " << found.error().text << "\n";
    return 1;
  }
  if (found->isoCode.empty()) {
    err << ip << " Unknown in database\n";
    return 0;
  }
  err << ip << " \tIso Code: " << found->isoCode << " " << found->city << " " << verdict.GeoIPRule << "\n";
  return 0;
}

std::optional<int> GeoIPUpdateCheck(const Options& options, std::ostream& err) {
  if (!options.geoipUpdate) return std::nullopt;
  run::debugMode = true;
  if (Status st = sources::UpdateGeoIP(); !st) {
    err << "Error: " << st.error().text << "\n";
    return 1;
  }
  err << "Success\n";
  return 0;
}

}  // namespace dz::cli
