// Reputation record: the cache value text form of a hit and the record's JSON form.
#include "engine/record.h"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/settings.h"

namespace dz::engine {
namespace {

// Keeps empty parts, so positions stay fixed: "a||c" gives "a", "", "c", and empty text gives one
// empty part. The parts are views into `text`.
std::vector<std::string_view> SplitBars(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

}  // namespace

// CacheRecordsUnPack reads the parts by position, so both must keep this order: category
// "zone.example", id 12 and type "RBL" become "zone.example|12|RBL".
std::string CacheRecordsPack(const CacheRecords& hit) {
  return fmt::format("{}|{}|{}", hit.Category, hit.FileID, hit.CacheType);
}

Result<CacheRecords> CacheRecordsUnPack(std::string_view value) {
  const std::vector<std::string_view> parts = SplitBars(value);
  // Checked before any indexing: "a|b" is an error, while parts after the third are ignored.
  if (parts.size() < 3) {
    return Error{fmt::format("CacheRecordsPack UnPack error: {} not correct len", value)};
  }
  CacheRecords hit;
  // Copied into strings, so the hit does not depend on `value` staying alive.
  hit.Category = std::string(parts[0]);
  hit.FileID = settings::StrToInt64(parts[1]);
  hit.CacheType = std::string(parts[2]);
  return hit;
}

nlohmann::ordered_json AddressRecordToJson(const AddressRecord& r) {
  nlohmann::ordered_json hit;
  hit["fileid"] = r.Hit.FileID;
  hit["cacheType"] = r.Hit.CacheType;
  hit["category"] = r.Hit.Category;

  nlohmann::ordered_json j;
  j["ipStr"] = r.IPStr;
  j["dnsResults"] = r.DNSResults;
  j["rblServer"] = r.RBLServer;
  j["rblResults"] = r.RBLResults;
  j["cachesResult"] = r.CachesResult;
  j["geoIPCode"] = r.GeoIPCode;
  j["geoIPRule"] = r.GeoIPRule;
  j["geoIPLog"] = r.GeoIPLog;
  j["geoIPCountry"] = r.GeoIPCountry;
  j["hostname"] = r.Hostname;
  j["memoryCache"] = std::move(hit);
  j["dstPort"] = r.DstPort;
  j["savedTime"] = r.SavedTime;
  j["tempTime"] = r.TempTime;
  j["remediationTime"] = r.RemediationTime;
  j["remediationTimeout"] = r.RemediatedInWindow;
  return j;
}

std::string AddressRecordJson(const AddressRecord& record) {
  // A reverse name or syslog field may hold any bytes; dump would throw on invalid UTF-8.
  return AddressRecordToJson(record).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace dz::engine
