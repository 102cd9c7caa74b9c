#include "crowdsec/alert.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dz::crowdsec {
namespace {

namespace words = engine::words;

constexpr size_t kMaxValue = 200;

// One line, at most kMaxValue bytes, never ending inside a UTF-8 sequence.
std::string Clean(std::string_view text) {
  std::string out(text.substr(0, std::min(text.size(), kMaxValue)));
  if (text.size() > kMaxValue) {
    size_t end = out.size();
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
  }
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  }
  return out;
}

std::string KnownCountry(const engine::AddressRecord& r) {
  if (r.GeoIPCode.empty() || r.GeoIPCode == words::kNoCountry) return {};
  return Clean(r.GeoIPCode);
}

bool CacheWord(std::string_view type) {
  return type == words::kSource || type == words::kRBL || type == words::kGeoIP ||
         type == words::kCyberCrimeFeed;
}

using Meta = std::vector<std::pair<std::string, std::string>>;

// The meta key of what matched and the message's words for it.
std::string Matched(const engine::AddressRecord& r, Finder found, Meta& meta) {
  auto add = [&](const char* key, std::string value) {
    meta.emplace_back(key, value);
    return value;
  };
  switch (found) {
    case Finder::Dnsbl: {
      const std::string zone = Clean(r.Hit.Category.empty() ? r.RBLServer : r.Hit.Category);
      return zone.empty() ? "listed by a DNS blocklist"
                          : "listed by DNS blocklist " + add("dnsbl_zone", zone);
    }
    case Finder::GeoIp: {
      const std::string rule = Clean(r.GeoIPLog);
      return rule.empty() ? "denied by country rule" : "denied by country rule " + add("country_rule", rule);
    }
    case Finder::Feed: {
      const std::string category = Clean(r.Hit.Category);
      return category.empty() ? "listed by the CyberCrime feed"
                              : "listed by the CyberCrime feed, category " + add("feed_category", category);
    }
    default:
      if (r.Hit.FileID <= 0) return "listed by a source list";
      return "listed by source list " + add("list_id", std::to_string(r.Hit.FileID));
  }
}

std::string Rfc3339(int64_t at) {
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

nlohmann::ordered_json MetaJson(const Meta& meta) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [key, value] : meta) list.push_back({{"key", key}, {"value", value}});
  return list;
}

nlohmann::ordered_json AlertJson(const Alert& a) {
  const std::string at = Rfc3339(a.at);
  const nlohmann::ordered_json meta = MetaJson(a.meta);
  nlohmann::ordered_json source = {{"scope", "Ip"}, {"value", a.address}, {"ip", a.address}};
  if (!a.country.empty()) source["cn"] = a.country;
  // A trigger of one event: capacity 0, nothing leaks. Remediation lets the profiles decide.
  return {{"scenario", ScenarioOf(a.finder)},
          {"scenario_hash", ""},
          {"scenario_version", ""},
          {"message", a.message},
          {"events_count", 1},
          {"start_at", at},
          {"stop_at", at},
          {"capacity", 0},
          {"leakspeed", "0"},
          {"simulated", false},
          {"remediation", true},
          {"source", std::move(source)},
          {"events", nlohmann::ordered_json::array({{{"timestamp", at}, {"meta", meta}}})},
          {"meta", meta}};
}

}  // namespace

std::string_view ScenarioOf(Finder finder) {
  switch (finder) {
    case Finder::SourceList:
      return "dizidodurozava/source-list";
    case Finder::Dnsbl:
      return "dizidodurozava/dnsbl";
    case Finder::GeoIp:
      return "dizidodurozava/geoip";
    case Finder::Feed:
      return "dizidodurozava/feed";
    case Finder::FortiGate:
      return "dizidodurozava/fortigate";
    case Finder::Kata:
      return "dizidodurozava/kata";
  }
  return "dizidodurozava/source-list";
}

Finder FinderOf(const engine::AddressRecord& decided) {
  const std::string& type = decided.Hit.CacheType;
  if (type == words::kRBL) return Finder::Dnsbl;
  if (type == words::kGeoIP) return Finder::GeoIp;
  if (type == words::kCyberCrimeFeed) return Finder::Feed;
  return Finder::SourceList;
}

Alert AlertFor(const engine::AddressRecord& decided, Finder finder, int64_t port,
               std::string_view destination, int64_t now) {
  Alert a;
  a.finder = finder;
  a.address = decided.IPStr;
  a.country = KnownCountry(decided);
  a.at = now;
  a.meta.emplace_back("source_ip", a.address);
  a.meta.emplace_back("dst_port", std::to_string(port));
  const std::string target = Clean(destination);
  if (!target.empty()) a.meta.emplace_back("destination", target);
  if (!a.country.empty()) a.meta.emplace_back("country", a.country);

  std::string via;
  if (finder == Finder::FortiGate) {
    a.meta.emplace_back("intake", "fortigate");
    via = "reported by FortiGate syslog, ";
  } else if (finder == Finder::Kata) {
    a.meta.emplace_back("intake", "kata");
    via = "reported by KATA, ";
    // A KATA event's record names the event in its hit's type.
    if (!decided.Hit.CacheType.empty() && !CacheWord(decided.Hit.CacheType)) {
      a.meta.emplace_back("kata_event", Clean(decided.Hit.CacheType));
      via = "reported by KATA event " + a.meta.back().second + ", ";
    }
  }
  const Finder found = finder == Finder::FortiGate || finder == Finder::Kata ? FinderOf(decided) : finder;
  const std::string matched = Matched(decided, found, a.meta);
  a.message = fmt::format("{} {}{} (port {}{}{})", a.address, via, matched, port,
                          target.empty() ? "" : " to ", target);
  return a;
}

std::string EncodeAlerts(std::span<const Alert> alerts) {
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const Alert& a : alerts) body.push_back(AlertJson(a));
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace dz::crowdsec
