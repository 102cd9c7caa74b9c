// The alerts pushed to the local API: each finder's scenario, meta and message from a
// decided record as the check leaves it, IPv6 and an unknown country, a hostile
// destination text kept to one short line of valid UTF-8, and the JSON array's shape.
#include "crowdsec/alert.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

namespace dz::crowdsec {
namespace {

using Meta = std::map<std::string, std::string>;

constexpr int64_t kAt = 1767225600;  // 2026-01-01T00:00:00Z

Meta MetaOf(const Alert& a) {
  Meta m;
  for (const auto& [key, value] : a.meta) {
    EXPECT_FALSE(m.contains(key)) << "twice: " << key;
    m[key] = value;
  }
  return m;
}

engine::AddressRecord Decided(const std::string& address, const std::string& type, int64_t fileId = 0,
                              const std::string& category = "") {
  engine::AddressRecord r;
  r.IPStr = address;
  r.CachesResult = "BAD";
  r.GeoIPCode = "none";
  r.Hit = {fileId, type, category};
  return r;
}

TEST(AlertTest, EachFinderNamesItsScenarioAndWhatMatched) {
  engine::AddressRecord listed = Decided("203.0.113.7", "Source", 12);
  listed.GeoIPCode = "NL";
  engine::AddressRecord zone = Decided("198.51.100.9", "RBL", 0, "bl.example.org");
  // A blocklist answer decided after the lookups carries its zone only in RBLServer.
  engine::AddressRecord zoneOnlyInServer = Decided("198.51.100.10", "RBL");
  zoneOnlyInServer.RBLServer = "zen.example.net";
  engine::AddressRecord country = Decided("2001:db8::7", "GEOIP");
  country.GeoIPCode = "CN";
  country.GeoIPRule = "FOUND";
  country.GeoIPLog = "443 Deny:93 CN,RU";
  engine::AddressRecord feed = Decided("192.0.2.5", "CyberCrimeIPFeed", 0, "botnet");
  engine::AddressRecord kata = Decided("192.0.2.6", "file_mail", 4);
  kata.GeoIPCode = "";

  struct Case {
    const char* name;
    engine::AddressRecord record;
    Finder finder;
    std::string scenario;
    Meta meta;  // besides source_ip, dst_port and destination
    std::string message;
  } cases[] = {
      {"source list",
       listed,
       Finder::SourceList,
       "dizidodurozava/source-list",
       {{"country", "NL"}, {"list_id", "12"}},
       "203.0.113.7 listed by source list 12 (port 22 to 10.0.0.1)"},
      {"dnsbl",
       zone,
       Finder::Dnsbl,
       "dizidodurozava/dnsbl",
       {{"dnsbl_zone", "bl.example.org"}},
       "198.51.100.9 listed by DNS blocklist bl.example.org (port 22 to 10.0.0.1)"},
      {"dnsbl after the lookups",
       zoneOnlyInServer,
       Finder::Dnsbl,
       "dizidodurozava/dnsbl",
       {{"dnsbl_zone", "zen.example.net"}},
       "198.51.100.10 listed by DNS blocklist zen.example.net (port 22 to 10.0.0.1)"},
      {"geoip, IPv6",
       country,
       Finder::GeoIp,
       "dizidodurozava/geoip",
       {{"country", "CN"}, {"country_rule", "443 Deny:93 CN,RU"}},
       "2001:db8::7 denied by country rule 443 Deny:93 CN,RU (port 22 to 10.0.0.1)"},
      {"feed",
       feed,
       Finder::Feed,
       "dizidodurozava/feed",
       {{"feed_category", "botnet"}},
       "192.0.2.5 listed by the CyberCrime feed, category botnet (port 22 to 10.0.0.1)"},
      {"fortigate over a feed hit",
       feed,
       Finder::FortiGate,
       "dizidodurozava/fortigate",
       {{"intake", "fortigate"}, {"feed_category", "botnet"}},
       "192.0.2.5 reported by FortiGate syslog, listed by the CyberCrime feed, category botnet (port 22 to "
       "10.0.0.1)"},
      {"kata event",
       kata,
       Finder::Kata,
       "dizidodurozava/kata",
       {{"intake", "kata"}, {"kata_event", "file_mail"}, {"list_id", "4"}},
       "192.0.2.6 reported by KATA event file_mail, listed by source list 4 (port 22 to 10.0.0.1)"},
  };
  for (const Case& c : cases) {
    const Alert a = AlertFor(c.record, c.finder, 22, "10.0.0.1", kAt);
    EXPECT_EQ(ScenarioOf(a.finder), c.scenario) << c.name;
    EXPECT_EQ(a.address, c.record.IPStr) << c.name;
    EXPECT_EQ(a.country, c.meta.contains("country") ? c.meta.at("country") : "") << c.name;
    Meta want = c.meta;
    want.insert({{"source_ip", c.record.IPStr}, {"dst_port", "22"}, {"destination", "10.0.0.1"}});
    EXPECT_EQ(MetaOf(a), want) << c.name;
    EXPECT_EQ(a.message, c.message) << c.name;
    EXPECT_EQ(a.at, kAt);
  }
}

TEST(AlertTest, TheFinderComesFromTheHitsType) {
  const std::pair<const char*, Finder> cases[] = {
      {"RBL", Finder::Dnsbl},         {"GEOIP", Finder::GeoIp},          {"CyberCrimeIPFeed", Finder::Feed},
      {"Source", Finder::SourceList}, {"file_mail", Finder::SourceList}, {"", Finder::SourceList}};
  for (const auto& [type, finder] : cases) EXPECT_EQ(FinderOf(Decided("192.0.2.1", type)), finder) << type;
  std::set<std::string_view> names;
  for (Finder f : kFinders) names.insert(ScenarioOf(f));
  EXPECT_EQ(names.size(), std::size(kFinders));
}

TEST(AlertTest, OutsideTextsBecomeOneShortLineOfValidUtf8) {
  // 199 bytes, then a snowman across the 200-byte cut, then more.
  const std::string longText = std::string(199, 'd') + "\xE2\x98\x83" + std::string(50, 'e');
  struct Case {
    const char* name;
    std::string destination;
    std::string kept;  // the destination meta; "" when there is none
  } cases[] = {
      {"line breaks and a tab", "evil.example\r\nX-Injected: 1\t\"q\"", "evil.example  X-Injected: 1 \"q\""},
      {"cut before a character split by the cap", longText, std::string(199, 'd')},
      {"none", "", ""},
  };
  for (const Case& c : cases) {
    const Alert a = AlertFor(Decided("203.0.113.7", "Source", 3), Finder::SourceList, 0, c.destination, kAt);
    const Meta meta = MetaOf(a);
    EXPECT_EQ(meta.contains("destination") ? meta.at("destination") : "", c.kept) << c.name;
    EXPECT_EQ(a.message.find_first_of("\r\n\t"), std::string::npos) << c.name;
    EXPECT_EQ(nlohmann::json::parse(EncodeAlerts({&a, 1}))[0]["events"][0]["meta"].size(), a.meta.size());
  }
  // Bytes that are not UTF-8 (a feed category as stored) still give valid JSON.
  const Alert a =
      AlertFor(Decided("203.0.113.7", "CyberCrimeIPFeed", 0, "bad\xFF\xFEutf"), Finder::Feed, 80, "", kAt);
  const nlohmann::json doc = nlohmann::json::parse(EncodeAlerts({&a, 1}));
  EXPECT_EQ(doc[0]["meta"][2]["key"], "feed_category");
  EXPECT_EQ(doc[0]["meta"][2]["value"], "bad\xEF\xBF\xBD\xEF\xBF\xBDutf");
}

TEST(AlertTest, TheBodyIsAnArrayOfTriggeredAlertsWithoutDecisions) {
  engine::AddressRecord v6 = Decided("2001:db8::1", "RBL", 0, "bl.example.org");
  engine::AddressRecord v4 = Decided("203.0.113.7", "Source", 9);
  v4.GeoIPCode = "DE";
  const Alert alerts[] = {AlertFor(v6, Finder::Dnsbl, 25, "mx.example", kAt),
                          AlertFor(v4, Finder::SourceList, 443, "10.0.0.1", kAt + 61)};
  const nlohmann::json doc = nlohmann::json::parse(EncodeAlerts(alerts));
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 2u);
  const nlohmann::json& first = doc[0];
  EXPECT_EQ(first["scenario"], "dizidodurozava/dnsbl");
  EXPECT_EQ(first["scenario_hash"], "");
  EXPECT_EQ(first["scenario_version"], "");
  EXPECT_EQ(first["message"], alerts[0].message);
  EXPECT_EQ(first["events_count"], 1);
  EXPECT_EQ(first["start_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(first["stop_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(first["capacity"], 0);
  EXPECT_EQ(first["leakspeed"], "0");
  EXPECT_EQ(first["simulated"], false);
  EXPECT_EQ(first["remediation"], true);
  EXPECT_FALSE(first.contains("decisions"));
  EXPECT_EQ(first["source"],
            (nlohmann::json{{"scope", "Ip"}, {"value", "2001:db8::1"}, {"ip", "2001:db8::1"}}));
  ASSERT_EQ(first["events"].size(), 1u);
  EXPECT_EQ(first["events"][0]["timestamp"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(first["events"][0]["meta"], first["meta"]);
  EXPECT_EQ(first["meta"][0], (nlohmann::json{{"key", "source_ip"}, {"value", "2001:db8::1"}}));

  EXPECT_EQ(doc[1]["source"]["cn"], "DE");
  EXPECT_EQ(doc[1]["start_at"], "2026-01-01T00:01:01Z");
  EXPECT_EQ(EncodeAlerts({}), "[]");
}

}  // namespace
}  // namespace dz::crowdsec
