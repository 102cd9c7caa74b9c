// Black-box tests of the command line: option errors, usage, run switches and the simple
// one-shot setting commands, each under a fresh private root.
#include <filesystem>

#include "sources/localdb.h"
#include "testutil.h"

namespace dz::testing {
namespace {

// A private root holding the local database, as on an installed host.
class OptionsE2E : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body. Each test gets a new fixture, so
  // settings stored by one test are not seen by the next.
  void SetUp() override { ASSERT_TRUE(sources::CreateDB().ok()); }
  PrivateRoot root;
};

// A parse error goes wholly to stderr: first the message, then the usage text, with status 2 and
// nothing on stdout.
TEST_F(OptionsE2E, UnknownOptionPrintsUsageAndEndsWith2) {
  RunResult r = RunBinary({"-nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  std::string head = "flag provided but not defined: -nope\nUsage of " + BinaryPath() + ":\n";
  // rfind with position 0 can match only at the very start, so this is a prefix check; the long
  // option listing follows the prefix.
  ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("  -hot-cache int\n    \tSet the size of records of the Hot cache (minimal of 50 000) "
                       "(default 50000)\n"),
            std::string::npos);
  // Sorted listing: -add-source comes first, -whitelist-list-domain near the end.
  EXPECT_LT(r.err.find("  -add-source string"), r.err.find("  -buffer-max-records int"));
  // The newline after -whitelist-list keeps this from matching -whitelist-list-domain, which
  // begins with the same text.
  EXPECT_LT(r.err.find("  -whitelist-del-domain int"), r.err.find("  -whitelist-list\n"));
}

TEST_F(OptionsE2E, RunSwitchesAndArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Only the start of stderr is compared, since the usage text that follows names the binary's
    // path and lists the options.
    std::string errStart;
  };
  // The first row shows that --verbose is acted on before the options are parsed, and that the
  // parser then rejects it, naming it with one dash. In the last row -h comes second and gives the
  // plain usage with status 0, not the banner that a lone -h prints in the next test.
  const Case cases[] = {
      {{"--verbose"}, 2, "Verbose mode...\nflag provided but not defined: -verbose\nUsage of "},
      {{"-buffer-ttl"}, 2, "flag needs an argument: -buffer-ttl\nUsage of "},
      {{"-buffer-ttl", "x"}, 2, "invalid value \"x\" for flag -buffer-ttl: parse error\nUsage of "},
      {{"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error\nUsage of "},
      {{"-debug", "-h"}, 0, "Usage of "},
  };
  for (const auto& c : cases) {
    RunResult r = RunBinary(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << c.args[0] << ": " << r.err;
  }
}

// The version goes to stdout and is compared whole; the help goes to stderr, where the banner must
// come first.
TEST_F(OptionsE2E, HelpAndVersionForms) {
  for (const char* v : {"-v", "-V", "--version", "-version", "--version=true"}) {
    RunResult r = RunBinary({v});
    EXPECT_EQ(r.status, 0) << v;
    EXPECT_EQ(r.out, "Version: 1.0.42\n") << v;
  }
  for (const char* h : {"-h", "--help", "-help"}) {
    RunResult r = RunBinary({h});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.err.rfind("Brimta PCAP Sniffer reputation checker version 1.0.42\n", 0), 0u) << h;
    EXPECT_NE(r.err.find("Usage: " + BinaryPath() + " [flags]\nFlags:\n"), std::string::npos) << h;
  }
}

TEST_F(OptionsE2E, OneShotSettingCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string key, value, message;
  };
  // All rows run under the same root, in order, so an enable row after its disable row must
  // overwrite the stored value. The last row shows a limit: 100 is given, 59 is stored, and the
  // message names the stored value.
  const Case cases[] = {
      {{"-disable-pcap"}, "DizidoDUrozavaDisablePCAP", "1", "Disable Capture packets\n"},
      {{"-enable-pcap"}, "DizidoDUrozavaDisablePCAP", "0", "Enable Capture packets\n"},
      {{"-disable-ipset"}, "DizidoDUrozavaIpSetEnabled", "0", "Disable IPset remediation mode\n"},
      {{"-daemon"}, "DizidoDUrozavaDaemon", "1", "Enable Daemon Mode\n"},
      {{"-disable-daemon"}, "DizidoDUrozavaDaemon", "0", "Disable Daemon Mode\n"},
      {{"-proxy-disable"}, "DizidoDUrozavaNoProxy", "1", "Force using Direct mode ON\n"},
      {{"-proxy-enable"}, "DizidoDUrozavaNoProxy", "0", "Force detecting proxy configuration\n"},
      {{"-buffer-ttl", "9"}, "DizidoDUrozavaMaxBufferTTL", "9", ""},
      {{"--proxmox-schedule=100"},
       "DizidoDUrozavaProxMoxSched",
       "59",
       "Set ProxMox IPSet schedule to 59 minute(s)\n"},
  };
  for (const auto& c : cases) {
    RunResult r = RunBinary(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    EXPECT_EQ(root.setting(c.key), c.value) << c.args[0];
    // The whole of stderr is compared, so the empty message of -buffer-ttl means that it prints
    // nothing there.
    EXPECT_EQ(r.err, c.message) << c.args[0];
  }
}

TEST_F(OptionsE2E, GroupEndsTheRunBeforeLaterGroups) {
  RunResult r = RunBinary({"-pfsense-enable", "-http-on"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(root.setting("DizidoDUrozavaPfSenseEnable"), "1");
  // The setting must be absent, not just off: the run ended after the pfSense option, before
  // -http-on could store anything.
  EXPECT_FALSE(root.hasSetting("DizidoDUrozavaEnableHTTP"));
}

TEST_F(OptionsE2E, SettingsThatLetTheRunContinueReachTheDaemonStart) {
  // No interface: the run stores its settings, goes on, opens the logs and stops at the
  // interface check of the daemon start.
  std::filesystem::create_directories(root.at("/var/log"));
  // Status 1 comes from the missing interface, not from these options, so the settings checked
  // below must have been stored before that failure.
  RunResult r = RunBinary(
      {"-update-schedule", "10", "-packets-timeout", "3", "-resolvconf", "/etc/other.conf", "-syslog-on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Enable Logging detections to syslog\n");
  EXPECT_EQ(r.out,
            "Panic: Please, set the network interface to use\n"
            "Unable to set configuration: Listen interface [] does not exists\n");
  EXPECT_EQ(root.setting("DizidoDUrozavaUpdateSchedule"), "10");
  EXPECT_EQ(root.setting("DizidoDUrozavaPacketTimeOut"), "3");
  EXPECT_EQ(root.setting("DizidoDUrozavaResolvConf"), "/etc/other.conf");
  EXPECT_EQ(root.setting("DizidoDUrozavaSyslogKernel"), "1");
  // No port was given on the command line, yet 5514 must be the setting's value after -syslog-on.
  EXPECT_EQ(root.setting("DizidoDUrozavaSyslogUDPPort"), "5514");
}

TEST_F(OptionsE2E, UnknownInterfaceIsRefused) {
  RunResult r = RunBinary({"-interface", "nosuchif0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to set configuration: Listen interface [nosuchif0] does not exists\n");
  // The name is checked before it is stored, so a refused interface leaves no setting behind.
  EXPECT_FALSE(root.hasSetting("DizidoDUrozavaInterface"));
}

TEST_F(OptionsE2E, UnopenableLogsEndTheRun) {
  // No var/log directory under the root.
  RunResult r = RunBinary({});
  // The daemon start needs the log directory, which is why the test of continuing settings creates
  // it first. Here the run must end with a JSON log entry of level fatal on stderr.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"level\":\"fatal\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed to open log file"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace dz::testing
