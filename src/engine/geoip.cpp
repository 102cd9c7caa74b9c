#include "engine/geoip.h"

#include <maxminddb.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace dz::engine {
namespace {

constexpr std::string_view kDatabaseFile = "GeoLite2-Country.mmdb";
constexpr std::string_view kAll = "all";
constexpr std::string_view kNoneList = "none";

// One open database; closed when it goes out of scope. A failed MMDB_open frees what it
// allocated itself, so only a successful open is closed here.
class Database {
 public:
  Database() = default;
  ~Database() {
    if (open_) MMDB_close(&db_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Status Open(const std::string& path) {
    errno = 0;
    int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db_);
    int osError = errno;
    if (status == MMDB_SUCCESS) {
      open_ = true;
      return Status::Ok();
    }
    std::string text = fmt::format("{}: {}", path, MMDB_strerror(status));
    bool fromSystem = status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR;
    if (fromSystem && osError != 0) {
      text += fmt::format(" ({})", std::generic_category().message(osError));
    }
    return Error{std::move(text)};
  }

  MMDB_s* get() { return &db_; }

 private:
  MMDB_s db_{};
  bool open_ = false;
};

// The UTF-8 string at the path of the entry; empty when the record has no such member.
// A damaged data section is an error, never a partial value.
Result<std::string> ReadString(MMDB_entry_s& entry, const char* const* path) {
  MMDB_entry_data_s data{};
  int status = MMDB_aget_value(&entry, &data, path);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::string();
  if (status != MMDB_SUCCESS) return Error{MMDB_strerror(status)};
  if (!data.has_data) return std::string();
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return Error{MMDB_strerror(MMDB_INVALID_DATA_ERROR)};
  return std::string(data.utf8_string, data.data_size);
}

Result<GeoIPRecord> Lookup(Database& db, std::string_view ip) {
  std::string address(ip);
  int gaiError = 0;
  int mmdbError = MMDB_SUCCESS;
  MMDB_lookup_result_s found = MMDB_lookup_string(db.get(), address.c_str(), &gaiError, &mmdbError);
  // c_str() would silently cut an address at an embedded NUL.
  if (gaiError != 0 || address.find('\0') != std::string::npos) {
    return Error{fmt::format("{} is not a valid IP address", address)};
  }
  if (mmdbError != MMDB_SUCCESS) return Error{fmt::format("{}: {}", address, MMDB_strerror(mmdbError))};
  if (!found.found_entry) return GeoIPRecord{};

  static constexpr const char* kIsoCode[] = {"country", "iso_code", nullptr};
  static constexpr const char* kCountry[] = {"country", "names", "en", nullptr};
  static constexpr const char* kCity[] = {"city", "names", "en", nullptr};
  GeoIPRecord record;
  std::pair<std::string*, const char* const*> fields[] = {
      {&record.isoCode, kIsoCode}, {&record.country, kCountry}, {&record.city, kCity}};
  for (auto& [target, path] : fields) {
    Result<std::string> value = ReadString(found.entry, path);
    if (!value) return Error{fmt::format("{}: {}", address, value.error().text)};
    *target = std::move(value).value();
  }
  return record;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string LowerTrim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The whole text as a decimal integer; 0 when it is anything else (blanks included).
int64_t PortNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

log::Line MainDebug() { return log::Main(log::Level::Debug); }

// The exempted destination ports; port 0 (no port) is never exempted.
bool PortExempted(int64_t port, const std::string& ports, const AddressRecord& r) {
  if (port <= 0 || ports.empty()) return false;
  if (ports.find(',') == std::string::npos) {
    if (PortNumber(ports) != port) return false;
    MainDebug().Msgf("Geo:33 {} [{}]{} [WHITELISTED:port={}]", r.IPStr, r.GeoIPCode, r.GeoIPCountry, ports);
    return true;
  }
  std::string_view rest(ports);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (PortNumber(item) == port) {
      MainDebug().Msgf("Geo:40 {} [{}]{} [WHITELISTED:port={}]", r.IPStr, r.GeoIPCode, r.GeoIPCountry, item);
      return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

AddressRecord Deny(AddressRecord r, std::string reason) {
  r.CachesResult = words::kBad;
  r.GeoIPRule = words::kFound;
  r.GeoIPLog = std::move(reason);
  return r;
}

AddressRecord Allow(AddressRecord r) {
  r.GeoIPRule = words::kNone;
  return r;
}

// Deny list "all": everything outside the allow list is denied.
AddressRecord DenyAllRule(int64_t port, const std::string& deny, const std::string& allow, AddressRecord r) {
  if (GeoIPMatches(r.GeoIPCode, allow)) {
    MainDebug().Msgf("Geo:60 {} [{}]{} [WHITELISTED]", r.IPStr, r.GeoIPCode, r.GeoIPCountry);
    return r;
  }
  MainDebug().Msgf("Geo:63 {}:{} [{}]{} [BLACKLISTED]", r.IPStr, port, r.GeoIPCode, r.GeoIPCountry);
  return Deny(std::move(r), fmt::format("{} Deny:93 {}", port, deny));
}

// Allow list "all": only the deny list matters.
AddressRecord AllowAllRule(int64_t port, const std::string& deny, AddressRecord r) {
  if (!GeoIPMatches(r.GeoIPCode, deny)) {
    MainDebug().Msgf("Geo:72 {} [{}]{} [WHITELISTED]", r.IPStr, r.GeoIPCode, r.GeoIPCountry);
    return Allow(std::move(r));
  }
  MainDebug().Msgf("Geo:69 {} [{}]{} [BLACKLISTED]", r.IPStr, r.GeoIPCode, r.GeoIPCountry);
  std::string reason = fmt::format("{} Deny:103 {} ISO:{}", port, deny, r.GeoIPCode);
  return Deny(std::move(r), std::move(reason));
}

// Two explicit lists: denied only when denied and not allowed.
AddressRecord BothListsRule(int64_t port, const std::string& deny, const std::string& allow,
                            AddressRecord r) {
  bool allowed = GeoIPMatches(r.GeoIPCode, allow);
  if (!GeoIPMatches(r.GeoIPCode, deny)) {
    if (log::DebugOn()) {
      log::Main(log::Level::Info)
          .Msgf("Geo:{} {} [{}]{} [WHITELISTED]", allowed ? 89 : 92, r.IPStr, r.GeoIPCode, r.GeoIPCountry);
    }
    return Allow(std::move(r));
  }
  if (allowed) {
    MainDebug().Msgf("Geo:78 {} [{}]{} [WHITELISTED]", r.IPStr, r.GeoIPCode, r.GeoIPCountry);
    return Allow(std::move(r));
  }
  std::string reason = fmt::format("{} Deny:117 {} ISO:{}", port, deny, r.GeoIPCode);
  return Deny(std::move(r), std::move(reason));
}

AddressRecord ApplyLists(int64_t port, const settings::Config& cfg, AddressRecord r) {
  std::string deny = LowerTrim(cfg.BrimtaGeoIPDeny);
  std::string allow = LowerTrim(cfg.BrimtaGeoIPAllow);
  if (deny == kNoneList) {
    log::Info().Msgf("Geo:54 {} [{}]{}", r.IPStr, r.GeoIPCode, r.GeoIPCountry);
    return Allow(std::move(r));
  }
  if (deny == kAll) return DenyAllRule(port, deny, allow, std::move(r));
  if (allow == kAll) return AllowAllRule(port, deny, std::move(r));
  return BothListsRule(port, deny, allow, std::move(r));
}

}  // namespace

std::string GeoIPDatabasePath(const settings::Config& config) {
  std::string dir = config.BrimtaGeoIPDBPath;
  // Empty only before the settings are loaded; never fall back to a host path then.
  if (dir.empty()) dir = paths::GeoIPDbDefault();
  return fmt::format("{}/{}", dir, kDatabaseFile);
}

Result<GeoIPRecord> GetCountryName(const settings::Config& config, std::string_view ip) {
  const std::string path = GeoIPDatabasePath(config);
  Database db;
  if (Status opened = db.Open(path); !opened) {
    log::Error().Err(opened.error().text).Msgf("GetCountryName(): Error opening GeoIP database {}", path);
    return opened.error();
  }
  Result<GeoIPRecord> record = Lookup(db, ip);
  if (!record) log::Error().Err(record.error().text).Msg("GetCountryName(): Error getting GeoIP record");
  return record;
}

bool GeoIPMatches(std::string_view code, std::string_view list) {
  if (list == kAll) return true;
  if (list == kNoneList) return false;
  while (true) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == code) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

AddressRecord CheckIP(const settings::Config& config, int64_t port, AddressRecord r) {
  if (r.GeoIPRule == words::kFound || r.GeoIPRule == words::kNone) return r;
  if (r.GeoIPCode.empty()) {
    Result<GeoIPRecord> found = GetCountryName(config, r.IPStr);
    if (!found) {
      log::Error().Err(found.error().text).Msgf("Geo:29 GetCountryName({}) return error", r.IPStr);
      return r;
    }
    r.GeoIPCode = found->isoCode;
    r.GeoIPCountry = found->country;
  }
  r.GeoIPCode = LowerTrim(r.GeoIPCode);
  if (r.GeoIPCode == words::kNoCountry) {
    MainDebug().Msgf("Geo:37 {}:{} [Unknown]", r.IPStr, port);
    return r;
  }
  if (r.GeoIPCode.empty()) {
    MainDebug().Msgf("Geo:44 {}:{} [Unknown]", r.IPStr, port);
    r.GeoIPCode = words::kNoCountry;
    r.GeoIPCountry = words::kNoCountry;
    return r;
  }
  if (PortExempted(port, config.DizidoDUrozavaGeoIPPorts, r)) return Allow(std::move(r));
  return ApplyLists(port, config, std::move(r));
}

}  // namespace dz::engine
