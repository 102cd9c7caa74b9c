#include "cli/setting_groups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "app/runtime.h"
#include "testutil.h"

namespace dz::cli {
namespace {

class SettingGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store expects its directory, as on an installed host.
    std::filesystem::create_directories(root.at("/etc/brimta-postfix/settings/Daemons"));
    ASSERT_TRUE(rt);
  }
  std::string Key(const std::string& key) const { return root.setting(key); }

  dz::testing::PrivateRoot root;
  std::unique_ptr<app::Runtime> rt = dz::testing::MakeRuntime();
  std::ostringstream out;
};

TEST_F(SettingGroups, NothingGivenChangesNothing) {
  Options o;
  o.syslogUdpPort = 0;
  EXPECT_FALSE(GroupP(*rt, o, out));
  EXPECT_FALSE(GroupB(*rt, o, out));
  EXPECT_FALSE(GroupH(*rt, o, out));
  EXPECT_FALSE(GroupL(*rt, o, out));
  EXPECT_FALSE(GroupS(*rt, o, out));
  EXPECT_FALSE(GroupG(*rt, o, out));
  EXPECT_FALSE(GroupF(*rt, o, out));
  EXPECT_FALSE(GroupX(*rt, o, out));
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(std::filesystem::is_empty(root.at("/etc/brimta-postfix/settings/Daemons")));
}

TEST_F(SettingGroups, TextConditionsCountCharacters) {
  Options o;
  o.pfsenseAlias = "ab";                            // two characters: not stored
  o.pfsenseApiclient = "\xc3\xa9\xc3\xa9\xc3\xa9";  // three characters in six bytes: stored
  o.pfsenseTtl = -3;
  EXPECT_TRUE(GroupP(*rt, o, out));
  EXPECT_FALSE(root.hasSetting("DizidoDUrozavaPfSenseIPset"));
  EXPECT_EQ(Key("DizidoDUrozavaPfSenseID"), "\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_FALSE(root.hasSetting("DizidoDUrozavaPfSenseTTL"));

  Options f;
  f.fortigateTimeout = "9";  // one character: not stored
  f.fortigateAddress = "a:1";
  EXPECT_FALSE(GroupF(*rt, f, out));
  f.fortigateTimeout = "90";
  EXPECT_TRUE(GroupF(*rt, f, out));
  EXPECT_EQ(Key("DizidoDUrozavaFortigateTTL"), "90");
  EXPECT_FALSE(root.hasSetting("DizidoDUrozavaFortigateAddr"));
}

TEST_F(SettingGroups, SecondOptionOfAnOnOffPairWins) {
  struct Case {
    bool (*group)(app::Runtime&, const Options&, std::ostream&);
    bool Options::*on;
    bool Options::*off;
    const char* key;
  };
  const Case cases[] = {
      {GroupP, &Options::pfsenseEnable, &Options::pfsenseDisable, "DizidoDUrozavaPfSenseEnable"},
      {GroupH, &Options::httpOn, &Options::httpOff, "DizidoDUrozavaEnableHTTP"},
      {GroupL, &Options::flowloggingOn, &Options::flowloggingOff, "DizidoDUrozavaLogFlow"},
      {GroupS, &Options::fortigateMethod, &Options::fortigateDisable, "DizidoDUrozavaFortigateEnable"},
      {GroupS, &Options::syslogOn, &Options::syslogOff, "DizidoDUrozavaSyslogKernel"},
      {GroupG, &Options::geoipOn, &Options::geoipOff, "DizidoDUrozavaGeoIPEnable"},
      {GroupF, &Options::fortigateRemediationOn, &Options::fortigateRemediationOff,
       "DizidoDUrozavaFortigateAPI"},
      {GroupX, &Options::proxmoxEnable, &Options::proxmoxDisable, "DizidoDUrozavaProxMoxEnabled"},
  };
  for (const Case& c : cases) {
    Options o;
    o.*(c.on) = true;
    c.group(*rt, o, out);
    EXPECT_EQ(Key(c.key), "1") << c.key;
    o.*(c.off) = true;
    c.group(*rt, o, out);
    EXPECT_EQ(Key(c.key), "0") << c.key;
  }
}

TEST_F(SettingGroups, BufferAndRestApiStoreWhatIsGiven) {
  Options o;
  o.bufferMaxRecords = 1000;
  o.bufferRecordTtl = 15;
  EXPECT_TRUE(GroupB(*rt, o, out));
  EXPECT_EQ(Key("DizidoDUrozavaMaxBufferRecords"), "1000");
  EXPECT_FALSE(root.hasSetting("DizidoDUrozavaMaxBufferTTL"));
  EXPECT_EQ(Key("DizidoDUrozavaMaxBufferLife"), "15");

  o.httpPort = 9000;
  o.httpNokey = "10.0.0.1,10.0.0.2";
  EXPECT_TRUE(GroupH(*rt, o, out));
  EXPECT_EQ(Key("DizidoDUrozavaHTTPPort"), "9000");
  EXPECT_EQ(Key("DizidoDUrozavaHTTPApiWhite"), "10.0.0.1,10.0.0.2");
}

TEST_F(SettingGroups, LoggingPrintsTheNewSize) {
  Options o;
  o.maxLogsize = 250;
  o.flowloggingPath = "/tmp";  // four characters: stored
  EXPECT_TRUE(GroupL(*rt, o, out));
  EXPECT_EQ(out.str(), "Max Log Size set to 250 Mb\n");
  EXPECT_EQ(Key("LogsRotateDefaultSizeRotation"), "250");
  EXPECT_EQ(Key("DizidoDUrozavaLogFlowPath"), "/tmp");
}

TEST_F(SettingGroups, SyslogPortAndKernelSwitchAreNotAChange) {
  Options o;  // the port keeps its default 5514
  EXPECT_FALSE(GroupS(*rt, o, out));
  EXPECT_EQ(Key("DizidoDUrozavaSyslogUDPPort"), "5514");

  o.syslogUdpPort = 1514;
  o.syslogOn = true;
  EXPECT_FALSE(GroupS(*rt, o, out));
  EXPECT_EQ(Key("DizidoDUrozavaSyslogUDPPort"), "1514");
  EXPECT_EQ(Key("DizidoDUrozavaSyslogKernel"), "1");
  EXPECT_EQ(out.str(), "Enable Logging detections to syslog\n");

  o.syslogOn = false;
  o.syslogOff = true;
  o.fortigateDetects = "dst";
  EXPECT_TRUE(GroupS(*rt, o, out));
  EXPECT_EQ(Key("DizidoDUrozavaSyslogKernel"), "0");
  EXPECT_EQ(Key("DizidoDUrozavaFortigateMethod"), "dst");
  EXPECT_EQ(out.str(), "Enable Logging detections to syslog\nDisable Logging detections to syslog\n");
}

TEST_F(SettingGroups, GeoIPListsAreLowerCaseAndTrimmed) {
  Options o;
  o.geoipAllow = "  FR,DE  ";
  o.geoipDeny = "\tCN\n";
  o.geoipExceptPorts = " 25,587 ";
  o.geoipDb = " /Data/GeoIP ";  // paths are kept as given
  o.geoipAccount = 123456;
  EXPECT_TRUE(GroupG(*rt, o, out));
  EXPECT_EQ(Key("BrimtaGeoIPAllow"), "fr,de");
  EXPECT_EQ(Key("BrimtaGeoIPDeny"), "cn");
  EXPECT_EQ(Key("DizidoDUrozavaGeoIPPorts"), "25,587");
  EXPECT_EQ(Key("BrimtaGeoIPDBPath"), " /Data/GeoIP ");
  EXPECT_EQ(Key("GeoIPAccount"), "123456");
  EXPECT_FALSE(root.hasSetting("DizidoDUrozavaGeoIPSchedule"));
}

TEST_F(SettingGroups, FortiGateScheduleMustExceedFive) {
  Options o;
  o.fortigateSchedule = 5;
  EXPECT_FALSE(GroupF(*rt, o, out));
  EXPECT_FALSE(root.hasSetting("DizidoDUrozavaFortigateSchedule"));
  o.fortigateSchedule = 6;
  o.fortigateKey = "abcd";
  EXPECT_TRUE(GroupF(*rt, o, out));
  EXPECT_EQ(Key("DizidoDUrozavaFortigateSchedule"), "6");
  EXPECT_EQ(Key("DizidoDUrozavaFortigateUser"), "abcd");
}

TEST_F(SettingGroups, ProxmoxScheduleIsClampedAndReported) {
  struct Case {
    int64_t given;
    const char* stored;
  };
  for (Case c : {Case{3, "5"}, Case{100, "59"}, Case{30, "30"}}) {
    Options o;
    o.proxmoxSchedule = c.given;
    std::ostringstream msg;
    EXPECT_TRUE(GroupX(*rt, o, msg));
    EXPECT_EQ(Key("DizidoDUrozavaProxMoxSched"), c.stored);
    EXPECT_EQ(msg.str(), std::string("Set ProxMox IPSet schedule to ") + c.stored + " minute(s)\n");
  }
}

TEST_F(SettingGroups, ProxmoxMessagesNeverShowThePassword) {
  Options o;
  o.proxmoxEnable = true;
  o.proxmoxHost = "10.1.1.1:8006";
  o.proxmoxUser = "root@pam";
  o.proxmoxPassword = "s3cret-pass";
  o.proxmoxIpset = "blocked";
  o.proxmoxTimeout = 60;
  EXPECT_TRUE(GroupX(*rt, o, out));
  EXPECT_EQ(out.str(),
            "Enable ProxMox Remediation\n"
            "Set ProxMox server to 10.1.1.1:8006\n"
            "Set ProxMox user account to root@pam\n"
            "Set ProxMox password OK root@pam\n"
            "Set ProxMox IPSet: blocked\n"
            "Set ProxMox IpSet Timeout to 60 minute(s)\n");
  EXPECT_EQ(Key("DizidoDUrozavaProxMoxPass"), "s3cret-pass");
  EXPECT_EQ(Key("DizidoDUrozavaProxMoxTTL"), "60");

  Options passwordOnly;
  passwordOnly.proxmoxPassword = "other-secret";
  std::ostringstream msg;
  EXPECT_TRUE(GroupX(*rt, passwordOnly, msg));
  EXPECT_EQ(msg.str(), "Set ProxMox password OK \n");
}

TEST_F(SettingGroups, ProxmoxDisableSkipsTheRestOfTheGroup) {
  Options o;
  o.proxmoxEnable = true;
  o.proxmoxDisable = true;
  o.proxmoxHost = "10.1.1.1:8006";
  o.proxmoxSchedule = 10;
  EXPECT_TRUE(GroupX(*rt, o, out));
  EXPECT_EQ(out.str(), "Enable ProxMox Remediation\nDisable ProxMox Remediation\n");
  EXPECT_EQ(Key("DizidoDUrozavaProxMoxEnabled"), "0");
  EXPECT_FALSE(root.hasSetting("DizidoDUrozavaProxMoxServer"));
  EXPECT_FALSE(root.hasSetting("DizidoDUrozavaProxMoxSched"));
}

}  // namespace
}  // namespace dz::cli
