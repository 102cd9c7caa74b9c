#include "engine/geoip.h"
#include <optional>
#include "base/clock.h"

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/settings.h"
#include "testutil.h"

namespace dz::engine {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

constexpr const char* kCountryDb = DZ_TESTDATA "/geoip/GeoIP2-Country-Test.mmdb";
constexpr const char* kLiteDb = DZ_TESTDATA "/geoip/GeoLite2-Country-Test.mmdb";
// This file already fails when it is opened, unlike the next one, which opens and fails only at
// some of its records.
constexpr const char* kBadNodeCountDb = DZ_TESTDATA "/geoip/GeoIP2-City-Test-Invalid-Node-Count.mmdb";
constexpr const char* kBrokenPointersDb = DZ_TESTDATA "/geoip/MaxMind-DB-test-broken-pointers-24.mmdb";

constexpr const char* kChina = "111.235.160.1";
constexpr const char* kUsa = "50.114.0.1";
constexpr const char* kFrance = "2a02:cfc0::1";
constexpr const char* kBritain = "81.2.69.160";
constexpr const char* kNoCountry = "2a02:d500::1";  // in the database, without a country
constexpr const char* kNotCovered = "10.0.0.1";
constexpr const char* kChinaName = "People's Republic of China";

// A constant time makes the "time" field of the expected log lines a fixed 1700000000.
int64_t FixedClock() { return 1700000000; }

// Splits at line feeds and keeps only finished lines: "a\nb" gives just "a". A log line that was
// not ended therefore lowers the count that a test checks.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// A private root whose database directory is in the test's in-memory settings, the logs
// open on files there, default lists, and debug mode off. The debug switch and the clock,
// both process-wide, are restored after.
class GeoIPTest : public ::testing::Test {
 protected:
  std::optional<dz::clock::ScopedClock> clock_;
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    log::SetDebug(false);
    fs::create_directories(root_.at("/var/log"));
    fs::create_directories(DbDir());
    Configure("all", "none", "");
    clock_.emplace(&FixedClock);
    ASSERT_TRUE(log::OpenLogs(*store_.Current()));
  }
  void TearDown() override {
    clock_.reset();
    log::SetDebug(savedDebug_);
  }

  std::string DbDir() const { return root_.at("/usr/local/share/GeoIP"); }
  std::string DbFile() const { return DbDir() + "/GeoLite2-Country.mmdb"; }
  void InstallDb(const char* source) const {
    fs::copy_file(source, DbFile(), fs::copy_options::overwrite_existing);
  }
  void Configure(const std::string& allow, const std::string& deny, const std::string& ports) {
    store_.Update([&](settings::Config& c) {
      c.BrimtaGeoIPDBPath = DbDir();
      c.BrimtaGeoIPAllow = allow;
      c.BrimtaGeoIPDeny = deny;
      c.DizidoDUrozavaGeoIPPorts = ports;
    });
  }
  // Empties both logs and opens them again on files (debug mode would send them to the console).
  void ReopenLogs() const {
    fs::remove(root_.at("/var/log/dizidodurozava.log"));
    fs::remove(root_.at("/var/log/dizidodurozava-service.log"));
    const bool debug = log::DebugOn();
    log::SetDebug(false);
    ASSERT_TRUE(log::OpenLogs(*store_.Current()));
    log::SetDebug(debug);
  }
  std::string ServiceLog() const { return ReadFile(root_.at("/var/log/dizidodurozava-service.log")); }
  std::string MainLog() const { return ReadFile(root_.at("/var/log/dizidodurozava.log")); }
  static AddressRecord Fresh(const std::string& ip) {
    AddressRecord r;
    r.IPStr = ip;
    return r;
  }

  testing::PrivateRoot root_;
  settings::Store store_{{}};
  bool savedDebug_ = false;
};

TEST_F(GeoIPTest, GetCountryNameReadsCodeAndEnglishName) {
  InstallDb(kCountryDb);
  Result<GeoIPRecord> cn = GetCountryName(*store_.Current(), kChina);
  ASSERT_TRUE(cn.ok()) << cn.error().text;
  EXPECT_EQ(cn->isoCode, "CN");
  EXPECT_EQ(cn->country, kChinaName);
  EXPECT_EQ(cn->city, "");

  Result<GeoIPRecord> jp = GetCountryName(*store_.Current(), "2001:218::1");
  ASSERT_TRUE(jp.ok()) << jp.error().text;
  EXPECT_EQ(jp->isoCode, "JP");

  for (const char* uncovered : {kNotCovered, kNoCountry}) {
    Result<GeoIPRecord> none = GetCountryName(*store_.Current(), uncovered);
    ASSERT_TRUE(none.ok()) << uncovered << ": " << none.error().text;
    EXPECT_EQ(none->isoCode, "") << uncovered;
    EXPECT_EQ(none->country, "") << uncovered;
  }
  EXPECT_EQ(ServiceLog(), "");
}

TEST_F(GeoIPTest, MissingDatabaseIsAnErrorAtEveryLookupAndNoVerdict) {
  Configure("all", "cn", "");
  const std::string opening =
      R"("message":"GetCountryName(): Error opening GeoIP database )" + DbFile() + "\"}";
  for (int i = 0; i < 2; ++i) {
    Result<GeoIPRecord> r = GetCountryName(*store_.Current(), kChina);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find(DbFile()), std::string::npos) << r.error().text;
  }
  std::vector<std::string> lines = Lines(ServiceLog());
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind(R"({"level":"error","error":")", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(opening)) << line;
  }

  ReopenLogs();
  AddressRecord in = Fresh(kChina);
  EXPECT_EQ(CheckIP(*store_.Current(), 443, in), in);
  lines = Lines(ServiceLog());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(opening)) << lines[0];
  EXPECT_EQ(lines[1].rfind(R"({"level":"error","error":")", 0), 0u) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(R"("message":"Geo:29 GetCountryName(111.235.160.1) return error"})"))
      << lines[1];
}

TEST_F(GeoIPTest, DamagedDatabasesAndBadAddressesGiveCleanErrors) {
  struct Case {
    const char* db;
    const char* ip;
    bool ok;
    const char* logged;  // the service-log message, "" for none
  };
  const Case cases[] = {
      {kBadNodeCountDb, kChina, false, "GetCountryName(): Error opening GeoIP database "},
      {kBrokenPointersDb, "1.1.1.16", false, "GetCountryName(): Error getting GeoIP record"},
      {kBrokenPointersDb, "1.1.1.32", false, "GetCountryName(): Error getting GeoIP record"},
      {kBrokenPointersDb, "1.1.1.1", true, ""},
      {kBrokenPointersDb, "::1", false, "GetCountryName(): Error getting GeoIP record"},
      {kCountryDb, "abc", false, "GetCountryName(): Error getting GeoIP record"},
      {kCountryDb, "", false, "GetCountryName(): Error getting GeoIP record"},
      {kCountryDb, "111.235.160.300", false, "GetCountryName(): Error getting GeoIP record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.db) + " " + c.ip);
    ReopenLogs();
    InstallDb(c.db);
    Result<GeoIPRecord> r = GetCountryName(*store_.Current(), c.ip);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().text);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().text.empty());
    }
    std::string log = ServiceLog();
    if (*c.logged == '\0') {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(R"({"level":"error","error":")"), std::string::npos) << log;
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
  InstallDb(kCountryDb);
  Result<GeoIPRecord> bad = GetCountryName(*store_.Current(), "abc");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "abc is not a valid IP address");
}

TEST_F(GeoIPTest, ReplacedDatabaseIsUsedFromTheNextLookup) {
  InstallDb(kCountryDb);
  ASSERT_TRUE(GetCountryName(*store_.Current(), kChina).ok());
  InstallDb(kBadNodeCountDb);
  EXPECT_FALSE(GetCountryName(*store_.Current(), kChina).ok());
  InstallDb(kLiteDb);
  Result<GeoIPRecord> r = GetCountryName(*store_.Current(), kChina);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->isoCode, "CN");
}

TEST_F(GeoIPTest, ConcurrentLookupsEachGetTheirOwnAnswer) {
  InstallDb(kCountryDb);
  const std::pair<const char*, const char*> want[] = {
      {kChina, "CN"}, {kUsa, "US"}, {kFrance, "FR"}, {kBritain, "GB"}};
  std::vector<int> wrong(std::size(want), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::size(want); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Result<GeoIPRecord> r = GetCountryName(*store_.Current(), want[t].first);
        if (!r.ok() || r->isoCode != want[t].second) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < std::size(want); ++t) EXPECT_EQ(wrong[t], 0) << want[t].first;
}

TEST(GeoIPMatchesTest, ListForms) {
  struct Case {
    const char* code;
    const char* list;
    bool want;
  };
  // Items are split at commas and compared exactly, without trimming or changing case. "ru" is
  // therefore not found in "cn, ru", where the item is " ru", and "cn" is not found in "CN". "all"
  // matches any code, "none" and an empty list match nothing.
  const Case cases[] = {
      {"cn", "all", true},       {"cn", "none", false}, {"cn", "cn", true},    {"cn", "cnn", false},
      {"c", "cn", false},        {"cn", "cn,ru", true}, {"ru", "cn,ru", true}, {"ru", "cn, ru", false},
      {"fr", "cn,ru,de", false}, {"cn", "", false},     {"cn", "CN", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GeoIPMatches(c.code, c.list), c.want) << c.code << " in \"" << c.list << "\"";
  }
}

TEST_F(GeoIPTest, RulesGiveTheVerdictAndReason) {
  InstallDb(kCountryDb);
  struct Case {
    const char* allow;
    const char* deny;
    const char* ports;
    int64_t port;
    const char* ip;
    const char* result;  // CachesResult
    const char* rule;    // GeoIPRule
    const char* reason;  // GeoIPLog
    const char* code;    // GeoIPCode after the check
  };
  const Case cases[] = {
      {"all", "none", "", 443, kChina, "", "NONE", "", "cn"},
      {"all", "cn,ru", "", 443, kChina, "BAD", "FOUND", "443 Deny:103 cn,ru ISO:cn", "cn"},
      {" ALL ", " CN,RU ", "", 443, kChina, "BAD", "FOUND", "443 Deny:103 cn,ru ISO:cn", "cn"},
      {"all", "cn,ru", "", 443, kUsa, "", "NONE", "", "us"},
      {"all", "us, cn", "", 443, kChina, "", "NONE", "", "cn"},
      {"all", "us, cn", "", 443, kUsa, "BAD", "FOUND", "443 Deny:103 us, cn ISO:us", "us"},
      {"fr,de", "all", "", 443, kUsa, "BAD", "FOUND", "443 Deny:93 all", "us"},
      {"fr,de", "all", "", 443, kFrance, "", "", "", "fr"},
      {"all", "all", "", 443, kUsa, "", "", "", "us"},
      {"us", "us", "", 443, kUsa, "", "NONE", "", "us"},
      {"fr", "us,cn", "", 25, kChina, "BAD", "FOUND", "25 Deny:117 us,cn ISO:cn", "cn"},
      {"fr", "us,cn", "", 25, kBritain, "", "NONE", "", "gb"},
      {"gb,fr", "us,cn", "", 25, kBritain, "", "NONE", "", "gb"},
      // Exempted destination ports; no port (0 or less) is never exempted.
      {"all", "cn", "22,443", 443, kChina, "", "NONE", "", "cn"},
      {"all", "cn", "443", 443, kChina, "", "NONE", "", "cn"},
      {"fr", "all", "22,443", 22, kChina, "", "NONE", "", "cn"},
      {"all", "cn", "22,443", 0, kChina, "BAD", "FOUND", "0 Deny:103 cn ISO:cn", "cn"},
      {"all", "cn", "0", 0, kChina, "BAD", "FOUND", "0 Deny:103 cn ISO:cn", "cn"},
      {"all", "cn", "22,443", 25, kChina, "BAD", "FOUND", "25 Deny:103 cn ISO:cn", "cn"},
      {"all", "cn", "22, 443", 443, kChina, "BAD", "FOUND", "443 Deny:103 cn ISO:cn", "cn"},
      {"all", "cn", "https", 443, kChina, "BAD", "FOUND", "443 Deny:103 cn ISO:cn", "cn"},
      // No country: never denied, marked "none".
      {"all", "all", "", 443, kNoCountry, "", "", "", "none"},
      {"fr", "all", "", 443, kNotCovered, "", "", "", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("allow={:?} deny={:?} ports={:?} port={} ip={}", c.allow, c.deny, c.ports, c.port, c.ip));
    Configure(c.allow, c.deny, c.ports);
    AddressRecord r = CheckIP(*store_.Current(), c.port, Fresh(c.ip));
    EXPECT_EQ(r.CachesResult, c.result);
    EXPECT_EQ(r.GeoIPRule, c.rule);
    EXPECT_EQ(r.GeoIPLog, c.reason);
    EXPECT_EQ(r.GeoIPCode, c.code);
    EXPECT_EQ(r.IPStr, c.ip);
  }
}

TEST_F(GeoIPTest, CountryNameIsKeptAndNoCountryIsMarked) {
  InstallDb(kCountryDb);
  AddressRecord cn = CheckIP(*store_.Current(), 443, Fresh(kChina));
  EXPECT_EQ(cn.GeoIPCountry, kChinaName);
  AddressRecord none = CheckIP(*store_.Current(), 443, Fresh(kNotCovered));
  EXPECT_EQ(none.GeoIPCountry, "none");
  EXPECT_EQ(none.GeoIPCode, "none");
}

TEST_F(GeoIPTest, SettledRecordsAreNotLookedUpAgain) {
  Configure("all", "cn,us", "");  // no database installed: a lookup would fail and log
  AddressRecord settled = Fresh(kChina);
  for (const char* rule : {"FOUND", "NONE"}) {
    settled.GeoIPRule = rule;
    EXPECT_EQ(CheckIP(*store_.Current(), 443, settled), settled) << rule;
  }
  AddressRecord none = Fresh(kNotCovered);
  none.GeoIPCode = "none";
  none.GeoIPCountry = "none";
  EXPECT_EQ(CheckIP(*store_.Current(), 443, none), none);

  // A code already known is lower-cased and trimmed, then judged without a lookup.
  AddressRecord known = Fresh(kUsa);
  known.GeoIPCode = " US ";
  AddressRecord judged = CheckIP(*store_.Current(), 443, known);
  EXPECT_EQ(judged.GeoIPCode, "us");
  EXPECT_EQ(judged.GeoIPRule, "FOUND");
  EXPECT_EQ(judged.GeoIPLog, "443 Deny:103 cn,us ISO:us");
  EXPECT_EQ(ServiceLog(), "");
}

TEST_F(GeoIPTest, DefaultListsWriteOneInfoLineOutsideDebugMode) {
  InstallDb(kCountryDb);
  AddressRecord r = CheckIP(*store_.Current(), 443, Fresh(kChina));
  EXPECT_EQ(r.GeoIPRule, "NONE");
  EXPECT_EQ(
      ServiceLog(),
      R"({"level":"info","time":1700000000,"message":"Geo:54 111.235.160.1 [cn]People's Republic of China"})"
      "\n");
  EXPECT_EQ(MainLog(), "");

  // Outside debug mode a denial writes nothing.
  Configure("all", "cn", "");
  EXPECT_EQ(CheckIP(*store_.Current(), 443, Fresh(kChina)).GeoIPRule, "FOUND");
  Configure("fr", "cn,us", "");
  EXPECT_EQ(CheckIP(*store_.Current(), 443, Fresh(kUsa)).GeoIPRule, "FOUND");
  EXPECT_EQ(CheckIP(*store_.Current(), 443, Fresh(kBritain)).GeoIPRule, "NONE");
  EXPECT_EQ(MainLog(), "");
}

TEST_F(GeoIPTest, DebugModeExplainsEachBranchInTheMainLog) {
  InstallDb(kCountryDb);
  log::SetDebug(true);  // after the logs were opened on files, so lines stay readable
  struct Case {
    const char* allow;
    const char* deny;
    const char* ports;
    int64_t port;
    const char* ip;
    std::string line;  // "" when the branch writes nothing
  };
  const std::string cn = "[cn]People's Republic of China";
  const std::string us = "[us]United States";
  const Case cases[] = {
      {"all", "all", "", 80, kNotCovered,
       R"("level":"debug","time":1700000000,"message":"Geo:44 10.0.0.1:80 [Unknown]")"},
      {"all", "cn", "22,443", 443, kChina,
       R"("level":"debug","time":1700000000,"message":"Geo:40 111.235.160.1 )" + cn +
           R"( [WHITELISTED:port=443]")"},
      {"all", "cn", "443", 443, kChina,
       R"("level":"debug","time":1700000000,"message":"Geo:33 111.235.160.1 )" + cn +
           R"( [WHITELISTED:port=443]")"},
      {"fr", "all", "", 443, kChina,
       R"("level":"debug","time":1700000000,"message":"Geo:63 111.235.160.1:443 )" + cn +
           R"( [BLACKLISTED]")"},
      {"cn", "all", "", 443, kChina,
       R"("level":"debug","time":1700000000,"message":"Geo:60 111.235.160.1 )" + cn + R"( [WHITELISTED]")"},
      {"all", "cn", "", 443, kChina,
       R"("level":"debug","time":1700000000,"message":"Geo:69 111.235.160.1 )" + cn + R"( [BLACKLISTED]")"},
      {"all", "ru", "", 443, kChina,
       R"("level":"debug","time":1700000000,"message":"Geo:72 111.235.160.1 )" + cn + R"( [WHITELISTED]")"},
      {"cn", "us", "", 443, kChina,
       R"("level":"info","time":1700000000,"message":"Geo:89 111.235.160.1 )" + cn + R"( [WHITELISTED]")"},
      {"fr", "ru", "", 443, kChina,
       R"("level":"info","time":1700000000,"message":"Geo:92 111.235.160.1 )" + cn + R"( [WHITELISTED]")"},
      {"us", "us", "", 443, kUsa,
       R"("level":"debug","time":1700000000,"message":"Geo:78 50.114.0.1 )" + us + R"( [WHITELISTED]")"},
      {"fr", "us", "", 443, kUsa, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("allow={} deny={} ports={:?} ip={}", c.allow, c.deny, c.ports, c.ip));
    ReopenLogs();
    Configure(c.allow, c.deny, c.ports);
    (void)CheckIP(*store_.Current(), c.port, Fresh(c.ip));
    EXPECT_EQ(MainLog(), c.line.empty() ? "" : "{" + c.line + "}\n");
  }

  AddressRecord none = Fresh(kNotCovered);
  none.GeoIPCode = "none";
  ReopenLogs();
  (void)CheckIP(*store_.Current(), 0, none);
  EXPECT_EQ(MainLog(), R"({"level":"debug","time":1700000000,"message":"Geo:37 10.0.0.1:0 [Unknown]"})"
                       "\n");
}

}  // namespace
}  // namespace dz::engine
