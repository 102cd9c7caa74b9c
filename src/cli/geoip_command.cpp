#include "cli/geoip_command.h"

#include "app/runtime.h"

#include "engine/engine.h"

#include "engine/geoip.h"
#include "engine/hotcache.h"
#include "platform/log.h"
#include "sources/geoip_update.h"

namespace dz::cli {

std::optional<int> GeoIPTestCheck(app::Runtime& rt, const Options& options,
                                  [[maybe_unused]] std::ostream& out, std::ostream& err) {
  engine::Engine& engine = rt.engine();
  const std::string& ip = options.geoipTest;
  if (ip.empty()) return std::nullopt;
  // No destination port: the command line never matches an exempted port.
  const auto config = rt.settings().Current();
  engine::AddressRecord verdict = engine::CheckIP(*config, 0, engine.hot.Get(ip));
  Result<engine::GeoIPRecord> found = engine::GetCountryName(*config, ip);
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

std::optional<int> GeoIPUpdateCheck(app::Runtime& rt, const Options& options, std::ostream& err) {
  if (!options.geoipUpdate) return std::nullopt;
  log::SetDebug(true);
  if (Status st = sources::UpdateGeoIP(rt.settings(), rt.downloads()); !st) {
    err << "Error: " << st.error().text << "\n";
    return 1;
  }
  err << "Success\n";
  return 0;
}

}  // namespace dz::cli
