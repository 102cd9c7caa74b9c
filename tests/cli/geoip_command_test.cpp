#include "cli/geoip_command.h"

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "app/runtime.h"
#include "engine/engine.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "testutil.h"

namespace dz::cli {
namespace {

namespace fs = std::filesystem;

// DZ_TESTDATA has to be a string literal, since the compiler joins it with the path that follows.
constexpr const char* kCountryDb = DZ_TESTDATA "/geoip/GeoIP2-Country-Test.mmdb";

// A private root with the test database installed, default lists, logs on files there
// and a fresh runtime; the debug switch is restored after.
class GeoIPCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    log::SetDebug(false);
    ASSERT_TRUE(rt_);
    fs::create_directories(root_.at("/var/log"));
    fs::create_directories(DbDir());
    fs::copy_file(kCountryDb, DbDir() + "/GeoLite2-Country.mmdb");
    Configure("all", "none", "");
    ASSERT_TRUE(log::OpenLogs(*rt_->settings().Current()));
  }
  void TearDown() override { log::SetDebug(savedDebug_); }

  std::string DbDir() const { return root_.at("/usr/local/share/GeoIP"); }
  void Configure(const std::string& allow, const std::string& deny, const std::string& ports) {
    rt_->settings().Update([&](settings::Config& c) {
      c.BrimtaGeoIPDBPath = DbDir();
      c.BrimtaGeoIPAllow = allow;
      c.BrimtaGeoIPDeny = deny;
      c.DizidoDUrozavaGeoIPPorts = ports;
    });
  }

  struct Outcome {
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  Outcome Run(const std::string& ip) {
    Options o;
    o.geoipTest = ip;
    std::ostringstream out;
    std::ostringstream err;
    std::optional<int> status = GeoIPTestCheck(*rt_, o, out, err);
    return {status, out.str(), err.str()};
  }

  testing::PrivateRoot root_;
  bool savedDebug_ = false;
  std::unique_ptr<app::Runtime> rt_ = testing::MakeRuntime();
};

TEST_F(GeoIPCommandTest, EmptyOptionLetsTheRunContinue) {
  Outcome r = Run("");
  EXPECT_FALSE(r.status.has_value());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(GeoIPCommandTest, ShowsCodeCityAndVerdict) {
  struct Case {
    const char* allow;
    const char* deny;
    const char* ports;
    const char* ip;
    const char* want;
  };
  // Lower-case list entries match the upper-case code: "cn,ru" finds CN. Allowing cn while denying
  // all gives an empty verdict, not NONE. An address without a country gets no verdict at all,
  // even when everything is denied.
  const Case cases[] = {
      {"all", "none", "", "111.235.160.1", "111.235.160.1 \tIso Code: CN  NONE\n"},
      {"all", "cn,ru", "", "111.235.160.1", "111.235.160.1 \tIso Code: CN  FOUND\n"},
      // The command line has no destination port, so no port is exempted.
      {"all", "cn", "22,443,0", "111.235.160.1", "111.235.160.1 \tIso Code: CN  FOUND\n"},
      {"cn", "all", "", "111.235.160.1", "111.235.160.1 \tIso Code: CN  \n"},
      {"all", "jp", "", "2001:218::1", "2001:218::1 \tIso Code: JP  FOUND\n"},
      {"all", "all", "", "10.0.0.1", "10.0.0.1 Unknown in database\n"},
      {"all", "all", "", "2a02:d500::1", "2a02:d500::1 Unknown in database\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.allow) + " / " + c.deny + " / " + c.ip);
    // The first four rows use one address with different lists and no cache reset between them, so
    // the check must not leave its own verdict behind.
    Configure(c.allow, c.deny, c.ports);
    Outcome r = Run(c.ip);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(GeoIPCommandTest, VerdictStartsFromTheHotCacheRecord) {
  engine::AddressRecord settled;
  settled.GeoIPRule = "FOUND";
  (void)rt_->engine().hot.Set("111.235.160.1", settled);
  Outcome r = Run("111.235.160.1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "111.235.160.1 \tIso Code: CN  FOUND\n");
}

TEST_F(GeoIPCommandTest, LookupFailuresEndWithStatusOne) {
  Outcome bad = Run("abc");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error abc is not a valid IP address\n");

  fs::remove(DbDir() + "/GeoLite2-Country.mmdb");
  Outcome missing = Run("111.235.160.1");
  EXPECT_EQ(missing.status, 1);
  // rfind with position 0 tests for a prefix. What follows the path is the reason for the failure,
  // which is left open.
  EXPECT_EQ(missing.err.rfind("Error " + DbDir() + "/GeoLite2-Country.mmdb: ", 0), 0u) << missing.err;
  EXPECT_EQ(missing.out, "");
}

TEST_F(GeoIPCommandTest, BinaryShowsTheCountry) {
  // The executable doesn't see settings changed in this process's memory, so the path is handed
  // over through the private root.
  root_.setSetting("BrimtaGeoIPDBPath", DbDir());
  testing::RunResult r = testing::RunBinary({"-geoip-test", "111.235.160.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("111.235.160.1 \tIso Code: CN  NONE\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace dz::cli
