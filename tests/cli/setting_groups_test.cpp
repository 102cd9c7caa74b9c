#include "cli/setting_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/runtime.h"
#include "cli/option_values.h"
#include "fakes/netns.h"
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

  // Options that switch something on only with a way to log in, given now or stored.
  struct SwitchCase {
    const char* name;
    std::function<void(Options&)> given;
    std::vector<std::pair<std::string, std::string>> before;
    GroupOutcome outcome;
    const char* stored;  // the switch's setting afterwards
  };
  // Each case from an empty settings folder: its outcome, the switch stored, the refusal
  // text and nothing of the group stored when refused; a secret never in the messages.
  template <size_t N>
  void ExpectSwitchCases(const SwitchCase (&cases)[N], const std::string& key, std::string_view refusal,
                         std::string_view secret = {}) {
    const std::string folder = root.at("/etc/brimta-postfix/settings/Daemons");
    for (const SwitchCase& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      for (const auto& [name, value] : c.before) root.setSetting(name, value);
      Options o;
      c.given(o);
      std::ostringstream msg;
      EXPECT_EQ(GroupC(*rt, o, msg), c.outcome);
      EXPECT_EQ(Key(key), c.stored);
      if (!secret.empty()) EXPECT_EQ(msg.str().find(secret), std::string::npos) << msg.str();
      if (c.outcome != GroupOutcome::Refused) {
        EXPECT_EQ(msg.str().find("not enabled"), std::string::npos) << msg.str();
        continue;
      }
      EXPECT_EQ(msg.str(), refusal);
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(
            std::any_of(c.before.begin(), c.before.end(), [&](const auto& b) { return b.first == name; }))
            << name << " stored by a refused run";
      }
    }
  }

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
  EXPECT_FALSE(GroupXdp(*rt, o, out));
  EXPECT_EQ(GroupC(*rt, o, out), GroupOutcome::Unchanged);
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

// Each row with its message; the second of the pair wins. -disable-xdp also removes what
// is pinned, so the runs that give it happen in a namespace of their own, where nothing is.
TEST_F(SettingGroups, XdpRowsStoreWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(Options&)> given;
    const char* messages;
    const char* enabled;  // DizidoDUrozavaXdpEnabled afterwards
    const char* mode;     // DizidoDUrozavaXdpMode afterwards
  };
  const Case cases[] = {
      {"enable", [](Options& o) { o.enableXdp = true; }, "Enable XDP Remediation\n", "1", "<missing>"},
      {"enable with a mode",
       [](Options& o) {
         o.enableXdp = true;
         o.xdpMode = "generic";
       },
       "Enable XDP Remediation\nSet XDP mode to generic\n", "1", "generic"},
      {"a mode alone", [](Options& o) { o.xdpMode = "native"; }, "Set XDP mode to native\n", "<missing>",
       "native"},
      {"disable with nothing pinned", [](Options& o) { o.disableXdp = true; }, "Disable XDP Remediation\n",
       "0", "<missing>"},
      {"both: disable wins",
       [](Options& o) {
         o.enableXdp = true;
         o.disableXdp = true;
       },
       "Enable XDP Remediation\nDisable XDP Remediation\n", "0", "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root.at("/etc/brimta-postfix/settings/Daemons"));
    std::filesystem::create_directories(root.at("/etc/brimta-postfix/settings/Daemons"));
    Options o;
    c.given(o);
    std::ostringstream msg;
    ASSERT_EQ(dz::testing::InFreshNetns([&] {
                ASSERT_EQ(dz::testing::EnterPrivateMounts(), "");
                EXPECT_TRUE(GroupXdp(*rt, o, msg));
              }),
              "");
    EXPECT_EQ(msg.str(), c.messages);
    EXPECT_EQ(Key("DizidoDUrozavaXdpEnabled"), c.enabled);
    EXPECT_EQ(Key("DizidoDUrozavaXdpMode"), c.mode);
  }
}

// A pin that cannot be removed (here a folder where a map's pin belongs) is said with the
// path and the reason; the setting is stored all the same.
TEST_F(SettingGroups, XdpDisableSaysWhatItCouldNotRemove) {
  const std::string bpffs = root.at("/sys/fs/bpf");
  const std::string stuck = bpffs + "/dizidodurozava/dz_block_v4";
  Options o;
  o.disableXdp = true;
  ASSERT_EQ(dz::testing::InFreshNetns([&] {
              ASSERT_EQ(dz::testing::EnterPrivateMounts(), "");
              std::filesystem::create_directories(bpffs);
              ASSERT_EQ(dz::testing::Quiet("mount -t bpf bpf " + bpffs), 0);
              std::filesystem::create_directories(stuck);
              EXPECT_TRUE(GroupXdp(*rt, o, out));
            }),
            "");
  EXPECT_EQ(out.str(),
            "Disable XDP Remediation\nXDP Error XDP: cannot remove " + stuck + ": Is a directory\n");
  EXPECT_EQ(Key("DizidoDUrozavaXdpEnabled"), "0");
}

TEST_F(SettingGroups, XdpReportShowsTheSettingsAndThatNothingIsLoaded) {
  const auto report = [&] {
    rt->settings().LoadMemConfig();
    std::ostringstream text;
    XdpRemediationHelp(*rt, text);
    return text.str();
  };
  EXPECT_EQ(report(), "\tXDP Mode.........: INACTIVE\n");
  root.setSetting("DizidoDUrozavaXdpEnabled", "1");
  EXPECT_EQ(report(),
            "\tXDP Mode.........: ACTIVE\n"
            "\tXDP Attach Mode..: auto\n"
            "\tXDP Interface....: none\n"
            "\tXDP Program......: not loaded\n");
  root.setSetting("DizidoDUrozavaXdpMode", "native\n");
  root.setSetting("DizidoDUrozavaInterface", "eth9");
  EXPECT_EQ(report(),
            "\tXDP Mode.........: ACTIVE\n"
            "\tXDP Attach Mode..: native\n"
            "\tXDP Interface....: eth9\n"
            "\tXDP Program......: not loaded\n");
}

constexpr char kBouncerKey[] = "Bouncer-Key-0123456789abcdef";
constexpr char kMachinePassword[] = "Machine Passw0rd-fedcba9876";

TEST_F(SettingGroups, CrowdSecStoresEachRowAndNeverEchoesTheKey) {
  const std::string ca = root.at("/ca.pem"), cert = root.at("/client.pem"), key = root.at("/client-key.pem");
  for (const std::string& file : {ca, cert, key}) testing::WriteFile(file, "pem\n");
  Options o;
  o.enableCrowdsec = true;
  o.crowdsecUrl = "https://127.0.0.1:8443/";
  o.crowdsecKey = kBouncerKey;
  o.crowdsecPoll = 30;
  o.crowdsecCa = ca;
  o.crowdsecCert = cert;
  o.crowdsecCertKey = key;
  o.crowdsecOrigins = " cscli , crowdsec,";
  o.crowdsecScenariosContaining = "ssh,http";
  o.crowdsecScenariosNotContaining = " test ";
  o.crowdsecPushOn = true;
  o.crowdsecMachine = "dz-host-01";
  o.crowdsecPassword = kMachinePassword;
  ASSERT_EQ(RefusedValue(o), std::nullopt);
  EXPECT_EQ(GroupC(*rt, o, out), GroupOutcome::Changed);
  EXPECT_EQ(out.str(),
            "Enable CrowdSec stream\n"
            "Set CrowdSec local API to https://127.0.0.1:8443/\n"
            "Set CrowdSec bouncer key OK\n"
            "Set CrowdSec poll to 30 second(s)\n"
            "Set CrowdSec CA file to " +
                ca +
                "\n"
                "Set CrowdSec client certificate to " +
                cert +
                "\n"
                "Set CrowdSec client certificate key to " +
                key +
                "\n"
                "Set CrowdSec origins to cscli,crowdsec\n"
                "Set CrowdSec scenarios containing to ssh,http\n"
                "Set CrowdSec scenarios not containing to test\n"
                "CrowdSec push on\n"
                "Set CrowdSec machine to dz-host-01\n"
                "CrowdSec password set\n");
  EXPECT_EQ(out.str().find(kMachinePassword), std::string::npos);
  const std::pair<const char*, std::string> stored[] = {
      {"DizidoDUrozavaCrowdSecStream", "1"},
      {"DizidoDUrozavaCrowdSecURL", "https://127.0.0.1:8443/"},
      {"DizidoDUrozavaCrowdSecKey", kBouncerKey},
      {"DizidoDUrozavaCrowdSecPoll", "30"},
      {"DizidoDUrozavaCrowdSecCA", ca},
      {"DizidoDUrozavaCrowdSecCert", cert},
      {"DizidoDUrozavaCrowdSecCertKey", key},
      {"DizidoDUrozavaCrowdSecOrigins", "cscli,crowdsec"},
      {"DizidoDUrozavaCrowdSecScenariosContaining", "ssh,http"},
      {"DizidoDUrozavaCrowdSecScenariosNotContaining", "test"},
      {"DizidoDUrozavaCrowdSecPush", "1"},
      {"DizidoDUrozavaCrowdSecMachine", "dz-host-01"},
      {"DizidoDUrozavaCrowdSecPassword", kMachinePassword},
  };
  for (const auto& [name, value] : stored) EXPECT_EQ(Key(name), value) << name;
  for (const char* secret : {"DizidoDUrozavaCrowdSecKey", "DizidoDUrozavaCrowdSecPassword"}) {
    EXPECT_EQ(std::filesystem::status(root.at(std::string("/etc/brimta-postfix/settings/Daemons/") + secret))
                  .permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << secret;
  }
}

// Switching the stream on needs a way to log in, given now or already stored; a refusal
// stores nothing of the group, not even its other rows.
TEST_F(SettingGroups, CrowdSecEnableNeedsALogin) {
  const std::string cert = root.at("/client.pem"), key = root.at("/client-key.pem");
  using Case = SwitchCase;
  const auto enable = [](Options& o) { o.enableCrowdsec = true; };
  const Case cases[] = {
      {"nothing at all", enable, {}, GroupOutcome::Refused, "<missing>"},
      {"other rows given beside",
       [](Options& o) {
         o.enableCrowdsec = true;
         o.crowdsecUrl = "http://192.0.2.1:8080/";
         o.crowdsecPoll = 5;
       },
       {},
       GroupOutcome::Refused,
       "<missing>"},
      {"a certificate without its key",
       [&](Options& o) {
         o.enableCrowdsec = true;
         o.crowdsecCert = cert;
       },
       {},
       GroupOutcome::Refused,
       "<missing>"},
      {"an empty stored key",
       enable,
       {{"DizidoDUrozavaCrowdSecKey", " \n"}},
       GroupOutcome::Refused,
       "<missing>"},
      {"the key given",
       [](Options& o) {
         o.enableCrowdsec = true;
         o.crowdsecKey = kBouncerKey;
       },
       {},
       GroupOutcome::Changed,
       "1"},
      {"the key stored", enable, {{"DizidoDUrozavaCrowdSecKey", kBouncerKey}}, GroupOutcome::Changed, "1"},
      {"a certificate given with its key",
       [&](Options& o) {
         o.enableCrowdsec = true;
         o.crowdsecCert = cert;
         o.crowdsecCertKey = key;
       },
       {},
       GroupOutcome::Changed,
       "1"},
      {"a stored certificate, its key given",
       [&](Options& o) {
         o.enableCrowdsec = true;
         o.crowdsecCertKey = key;
       },
       {{"DizidoDUrozavaCrowdSecCert", cert}},
       GroupOutcome::Changed,
       "1"},
      {"disable given after: the stream stays off",
       [](Options& o) {
         o.enableCrowdsec = true;
         o.disableCrowdsec = true;
       },
       {},
       GroupOutcome::Changed,
       "0"},
      {"disable alone", [](Options& o) { o.disableCrowdsec = true; }, {}, GroupOutcome::Changed, "0"},
  };
  ExpectSwitchCases(cases, "DizidoDUrozavaCrowdSecStream",
                    "CrowdSec stream not enabled: set a bouncer key (-crowdsec-key) or a client certificate "
                    "(-crowdsec-cert and -crowdsec-cert-key) first\n");
}

// Switching the push on needs a machine and its password, each given now or already
// stored; a refusal stores nothing of the group.
TEST_F(SettingGroups, CrowdSecPushOnNeedsAMachineLogin) {
  using Case = SwitchCase;
  const auto on = [](Options& o) { o.crowdsecPushOn = true; };
  const Case cases[] = {
      {"nothing at all", on, {}, GroupOutcome::Refused, "<missing>"},
      {"the machine alone",
       [](Options& o) {
         o.crowdsecPushOn = true;
         o.crowdsecMachine = "dz-host";
         o.crowdsecUrl = "http://192.0.2.1:8080/";
       },
       {},
       GroupOutcome::Refused,
       "<missing>"},
      {"the password alone",
       [](Options& o) {
         o.crowdsecPushOn = true;
         o.crowdsecPassword = kMachinePassword;
       },
       {},
       GroupOutcome::Refused,
       "<missing>"},
      {"a stored machine, an empty stored password",
       on,
       {{"DizidoDUrozavaCrowdSecMachine", "dz-host"}, {"DizidoDUrozavaCrowdSecPassword", "\n"}},
       GroupOutcome::Refused,
       "<missing>"},
      {"a bouncer key is no machine login",
       [](Options& o) {
         o.crowdsecPushOn = true;
         o.crowdsecKey = kBouncerKey;
       },
       {},
       GroupOutcome::Refused,
       "<missing>"},
      {"both given",
       [](Options& o) {
         o.crowdsecPushOn = true;
         o.crowdsecMachine = "dz-host";
         o.crowdsecPassword = kMachinePassword;
       },
       {},
       GroupOutcome::Changed,
       "1"},
      {"both stored",
       on,
       {{"DizidoDUrozavaCrowdSecMachine", "dz-host"}, {"DizidoDUrozavaCrowdSecPassword", kMachinePassword}},
       GroupOutcome::Changed,
       "1"},
      {"a stored machine, the password given",
       [](Options& o) {
         o.crowdsecPushOn = true;
         o.crowdsecPassword = kMachinePassword;
       },
       {{"DizidoDUrozavaCrowdSecMachine", "dz-host"}},
       GroupOutcome::Changed,
       "1"},
      {"off given after: the push stays off",
       [](Options& o) {
         o.crowdsecPushOn = true;
         o.crowdsecPushOff = true;
       },
       {},
       GroupOutcome::Changed,
       "0"},
      {"off alone", [](Options& o) { o.crowdsecPushOff = true; }, {}, GroupOutcome::Changed, "0"},
  };
  ExpectSwitchCases(
      cases, "DizidoDUrozavaCrowdSecPush",
      "CrowdSec push not enabled: set a machine (-crowdsec-machine) and password (-crowdsec-password) "
      "first\n",
      kMachinePassword);
}

// Each refusal is said once; the stream's is met first.
TEST_F(SettingGroups, CrowdSecStreamAndPushBothWithoutLogin) {
  Options o;
  o.enableCrowdsec = true;
  o.crowdsecPushOn = true;
  EXPECT_EQ(GroupC(*rt, o, out), GroupOutcome::Refused);
  EXPECT_EQ(out.str(),
            "CrowdSec stream not enabled: set a bouncer key (-crowdsec-key) or a client certificate "
            "(-crowdsec-cert and -crowdsec-cert-key) first\n");
  o.crowdsecKey = kBouncerKey;
  out.str("");
  EXPECT_EQ(GroupC(*rt, o, out), GroupOutcome::Refused);
  EXPECT_EQ(out.str(),
            "CrowdSec push not enabled: set a machine (-crowdsec-machine) and password (-crowdsec-password) "
            "first\n");
  EXPECT_TRUE(std::filesystem::is_empty(root.at("/etc/brimta-postfix/settings/Daemons")));
}

TEST_F(SettingGroups, CrowdSecReportShowsWhetherTheKeyIsSetNeverTheKey) {
  const auto report = [&] {
    rt->settings().LoadMemConfig();
    std::ostringstream text;
    CrowdSecRemediationHelp(*rt, text);
    return text.str();
  };
  EXPECT_EQ(report(), "\tCrowdSec Mode....: INACTIVE\n\tPush alerts......: INACTIVE\n");

  root.setSetting("DizidoDUrozavaCrowdSecStream", "1");
  root.setSetting("DizidoDUrozavaCrowdSecKey", kBouncerKey);
  EXPECT_EQ(report(),
            "\n"
            "\tCrowdSec Mode....: ACTIVE\n"
            "\tLocal API URL....: http://127.0.0.1:8080/\n"
            "\tLogin method.....: bouncer key\n"
            "\tBouncer API Key..: set\n"
            "\tClient Cert......: none\n"
            "\tClient Cert Key..: none\n"
            "\tTrusted CA file..: system authorities\n"
            "\tPoll each........: 10s\n"
            "\tOrigins..........: all\n"
            "\tScenarios with...: any\n"
            "\tScenarios without: none\n"
            "\tPush alerts......: INACTIVE\n"
            "\tPush machine.....: none\n"
            "\tPush password....: not set\n"
            "\n");

  // A certificate with its key logs in in place of the key; lists show as they are used.
  root.setSetting("DizidoDUrozavaCrowdSecCert", "/etc/crowdsec/bouncer.pem");
  root.setSetting("DizidoDUrozavaCrowdSecCertKey", "/etc/crowdsec/bouncer-key.pem");
  root.setSetting("DizidoDUrozavaCrowdSecCA", "/etc/crowdsec/ca.pem");
  root.setSetting("DizidoDUrozavaCrowdSecPoll", "99999");
  root.setSetting("DizidoDUrozavaCrowdSecOrigins", "cscli, crowdsec");
  root.setSetting("DizidoDUrozavaCrowdSecScenariosContaining", "ssh");
  root.setSetting("DizidoDUrozavaCrowdSecScenariosNotContaining", "test,,");
  const std::string withCert = report();
  EXPECT_NE(withCert.find("\tLogin method.....: client certificate\n"
                          "\tBouncer API Key..: set\n"
                          "\tClient Cert......: /etc/crowdsec/bouncer.pem\n"
                          "\tClient Cert Key..: /etc/crowdsec/bouncer-key.pem\n"
                          "\tTrusted CA file..: /etc/crowdsec/ca.pem\n"
                          "\tPoll each........: 3600s\n"
                          "\tOrigins..........: cscli,crowdsec\n"
                          "\tScenarios with...: ssh\n"
                          "\tScenarios without: test\n"),
            std::string::npos)
      << withCert;
  EXPECT_EQ(withCert.find("cdef"), std::string::npos) << "no part of the key is shown";

  std::filesystem::remove(root.at("/etc/brimta-postfix/settings/Daemons/DizidoDUrozavaCrowdSecKey"));
  std::filesystem::remove(root.at("/etc/brimta-postfix/settings/Daemons/DizidoDUrozavaCrowdSecCertKey"));
  const std::string none = report();
  EXPECT_NE(none.find("\tLogin method.....: none\n\tBouncer API Key..: not set\n"), std::string::npos)
      << none;

  // The push shows its switch and machine, and of the password only whether it is set; it
  // brings the section up with the stream off.
  root.setSetting("DizidoDUrozavaCrowdSecStream", "0");
  root.setSetting("DizidoDUrozavaCrowdSecPush", "1");
  root.setSetting("DizidoDUrozavaCrowdSecMachine", "dz-host-01");
  root.setSetting("DizidoDUrozavaCrowdSecPassword", kMachinePassword);
  const std::string push = report();
  EXPECT_EQ(push.rfind("\n\tCrowdSec Mode....: INACTIVE\n\tLocal API URL....: http://127.0.0.1:8080/\n", 0),
            0u)
      << push;
  EXPECT_TRUE(
      push.ends_with("\tScenarios without: test\n"
                     "\tPush alerts......: ACTIVE\n"
                     "\tPush machine.....: dz-host-01\n"
                     "\tPush password....: set\n"
                     "\n"))
      << push;
  EXPECT_EQ(push.find("Passw0rd"), std::string::npos) << "no part of the password is shown";
}

}  // namespace
}  // namespace dz::cli
