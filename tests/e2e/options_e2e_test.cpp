// Black-box tests of the command line: option errors, usage, run switches and the simple
// one-shot setting commands, each under a fresh private root.
#include <signal.h>

#include <filesystem>

#include "child_process.h"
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

// Values the daemon would refuse at its start or could not use: refused when given, with
// nothing stored and before the run goes anywhere near the daemon start.
TEST_F(OptionsE2E, UnusableValuesAreRefusedAndNothingIsStored) {
  std::filesystem::create_directories(root.at("/var/log"));
  struct Case {
    std::vector<std::string> args;
    std::string key, message;
  };
  const std::string name40(40, 'x');
  const Case cases[] = {
      {{"-ipset-timeout", "99999999"},
       "DizidoDUrozavaIpSetTimeout",
       "-ipset-timeout 99999999 refused: accepted values are 1 to 35791 (minutes, the longest time-out the "
       "kernel "
       "keeps for an ipset)"},
      {{"-enable-ipset", "-ipset-object", name40},
       "DizidoDUrozavaIpSetObject",
       "-ipset-object " + name40 +
           " refused: an IPSet name has 3 to 30 characters, letters, digits and - _ . : (not starting with "
           "-)"},
      {{"-ipset-object", "ab"},
       "DizidoDUrozavaIpSetObject",
       "-ipset-object ab refused: an IPSet name has 3 to 30 characters, letters, digits and - _ . : (not "
       "starting "
       "with -)"},
      {{"-http-on", "-http-port", "99999"},
       "DizidoDUrozavaHTTPPort",
       "-http-port 99999 refused: accepted values are 1 to 65535 (a TCP port; 0 picks a free one)"},
      {{"-max-logsize", "-5"},
       "LogsRotateDefaultSizeRotation",
       "-max-logsize -5 refused: accepted values are 1 to 1048576 (megabytes)"},
      {{"-dns-timeout", "-1"},
       "DizidoDUrozavaDNSTimeOut",
       "-dns-timeout -1 refused: accepted values are 1 to 3600 (seconds)"},
      {{"-syslog-udp-port", "70000"},
       "DizidoDUrozavaSyslogUDPPort",
       "-syslog-udp-port 70000 refused: accepted values are 1 to 65535 (a UDP port)"},
      {{"-pfsense-ttl", "-3"},
       "DizidoDUrozavaPfSenseTTL",
       "-pfsense-ttl -3 refused: accepted values are 1 to 5256000 (minutes)"},
      {{"-proxmox-enable", "-proxmox-timeout", "-1"},
       "DizidoDUrozavaProxMoxEnabled",
       "-proxmox-timeout -1 refused: accepted values are 1 to 5256000 (minutes)"},
      {{"-geoip-schedule", "-2"},
       "DizidoDUrozavaGeoIPSchedule",
       "-geoip-schedule -2 refused: accepted values are 1 or more (hours)"},
      {{"-buffer-record-ttl", "9999999999"},
       "DizidoDUrozavaMaxBufferLife",
       "-buffer-record-ttl 9999999999 refused: accepted values are 1 to 5256000 (minutes)"},
      {{"-delete-source", "-2"},
       "",
       "-delete-source -2 refused: accepted values are 1 or more (a source id)"},
      {{"-fortigate-timeout", "abc"},
       "DizidoDUrozavaFortigateTTL",
       "-fortigate-timeout abc refused: accepted values are 1 to 5256000 (minutes)"},
      {{"-fortigate-detects", "both"},
       "DizidoDUrozavaFortigateMethod",
       "-fortigate-detects both refused: accepted values are src and dst"},
      {{"-fortigate-dummy", "gateway"},
       "DizidoDUrozavaFortigateDummy",
       "-fortigate-dummy gateway refused: an IPv4 address is needed"},
      {{"-geoip-except-ports", "25, 587"},
       "DizidoDUrozavaGeoIPPorts",
       "-geoip-except-ports 25, 587 refused: ports 1 to 65535 separated by commas, without spaces between "
       "them"},
      {{"-enable-crowdsec", "-crowdsec-key", "secret with\nlines"},
       "DizidoDUrozavaCrowdSecKey",
       "-crowdsec-key refused: a bouncer key is 1 to 1024 printable characters without spaces"},
      {{"-crowdsec-poll", "86400"},
       "DizidoDUrozavaCrowdSecPoll",
       "-crowdsec-poll 86400 refused: accepted values are 1 to 3600 (seconds between two questions to the "
       "local "
       "API)"},
  };
  for (const auto& c : cases) {
    RunResult r = RunBinary(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.message + "\n") << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    if (c.key == "DizidoDUrozavaHTTPPort") {
      // Every run's settings load stores a free port when none is set.
      EXPECT_NE(root.setting(c.key), "99999");
    } else if (!c.key.empty()) {
      EXPECT_FALSE(root.hasSetting(c.key)) << c.key;
    }
  }
  EXPECT_FALSE(root.hasSetting("DizidoDUrozavaSyslogUDPPort")) << "a refused run stores nothing at all";
}

TEST_F(OptionsE2E, UsableValuesAreStoredAsBefore) {
  struct Case {
    std::vector<std::string> args;
    std::string key, value;
  };
  const Case cases[] = {
      {{"-http-on", "-http-port", "65535"}, "DizidoDUrozavaHTTPPort", "65535"},
      {{"-max-logsize", "1048576"}, "LogsRotateDefaultSizeRotation", "1048576"},
      {{"-dns-timeout", "3600"}, "DizidoDUrozavaDNSTimeOut", "3600"},
      {{"-syslog-enable", "-syslog-udp-port", "65535"}, "DizidoDUrozavaSyslogUDPPort", "65535"},
      {{"-pfsense-ttl", "5256000"}, "DizidoDUrozavaPfSenseTTL", "5256000"},
      {{"-proxmox-timeout", "90"}, "DizidoDUrozavaProxMoxTTL", "90"},
      {{"-geoip-schedule", "48"}, "DizidoDUrozavaGeoIPSchedule", "48"},
      {{"-buffer-record-ttl", "5256000"}, "DizidoDUrozavaMaxBufferLife", "5256000"},
      {{"-fortigate-timeout", "45"}, "DizidoDUrozavaFortigateTTL", "45"},
      {{"-fortigate-detects", "dst"}, "DizidoDUrozavaFortigateMethod", "dst"},
      {{"-fortigate-dummy", "10.9.9.9"}, "DizidoDUrozavaFortigateDummy", "10.9.9.9"},
      {{"-geoip-except-ports", " 25,587 "}, "DizidoDUrozavaGeoIPPorts", "25,587"},
      {{"-crowdsec-poll", "3600"}, "DizidoDUrozavaCrowdSecPoll", "3600"},
  };
  for (const auto& c : cases) {
    RunResult r = RunBinary(c.args);
    EXPECT_EQ(r.status, 0) << c.args.back() << r.err;
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
    EXPECT_EQ(root.setting(c.key), c.value) << c.key;
  }
}

// "-crowdsec-password -" as an operator runs it, the password piped in from a file, so that
// it is in no process's arguments; a first line that is no password is refused unechoed and
// stores nothing of the run.
TEST_F(OptionsE2E, CrowdSecPasswordPipedIn) {
  struct Case {
    std::string input;
    int status;
    std::string err;
    std::string stored;  // DizidoDUrozavaCrowdSecPassword afterwards
  };
  const Case cases[] = {
      {"Piped\x01passw0rd\n", 1,
       "-crowdsec-password refused: a machine password is 1 to 256 printable characters, without control "
       "characters or spaces at either end\n",
       "<missing>"},
      {"Piped machine passw0rd\nsecond line\n", 0,
       "CrowdSec push on\nSet CrowdSec machine to dz-host-01\nCrowdSec password set\n",
       "Piped machine passw0rd"},
  };
  const std::string input = root.at("/password.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::filesystem::remove(root.at("/etc/brimta-postfix/settings/Daemons/DizidoDUrozavaCrowdSecPassword"));
    WriteFile(input, c.input);
    RunResult r = RunChild(root.at("/piped"), {"sh", "-c",
                                               "cat \"$1\" | \"$0\" -crowdsec-machine dz-host-01 "
                                               "-crowdsec-password - -crowdsec-push-on",
                                               BinaryPath(), input});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(root.setting("DizidoDUrozavaCrowdSecPassword"), c.stored);
    EXPECT_EQ((r.out + r.err).find("passw0rd"), std::string::npos) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_NE(r.out.find("\tPush machine.....: dz-host-01\n\tPush password....: set\n"), std::string::npos)
          << r.out;
    } else {
      EXPECT_FALSE(root.hasSetting("DizidoDUrozavaCrowdSecPush"));
    }
  }
}

class WhitelistE2E : public OptionsE2E {
 protected:
  void SetUp() override {
    OptionsE2E::SetUp();
    std::filesystem::create_directories(root.at("/var/log"));
  }
  std::string Listed() { return RunBinary({"-whitelist-list"}).out; }
};

TEST_F(WhitelistE2E, NetworksTheCheckCannotFindAreRefused) {
  const std::string v4 =
      " refused: the check looks IPv4 networks up only by the prefix lengths /8, /16 to /24 and /32\n";
  struct Case {
    std::string value, message;
  };
  const Case cases[] = {
      {"100.64.1.128/25", "Whitelist network 100.64.1.128/25" + v4},
      {"100.64.0.0/10", "Whitelist network 100.64.0.0/10" + v4},
      {"0.0.0.0/0", "Whitelist network 0.0.0.0/0" + v4},
      {"10.1.2.5/24",
       "Whitelist network 10.1.2.5/24 refused: the check finds it only written as 10.1.2.0/24\n"},
      {"2001:db8::/60",
       "Whitelist network 2001:db8::/60 refused: the check looks IPv6 networks up only by the prefix lengths "
       "/32, /48, /56, /64 and /128\n"},
  };
  for (const auto& c : cases) {
    RunResult r = RunBinary({"-whitelist-add", c.value});
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(Listed().find(c.value), std::string::npos) << c.value;
  }
  const std::string file = root.at("/white.txt");
  WriteFile(file, "10.1.2.0/24\n100.64.1.128/25\n");
  RunResult r = RunBinary({"-whitelist-add", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(line 2 of " + file + "): nothing imported\n"), std::string::npos) << r.err;
  EXPECT_EQ(Listed().find("10.1.2.0/24"), std::string::npos)
      << "the file's good lines are not imported either";

  for (const char* good : {"10.1.2.0/24", "10.1.0.0/16", "192.0.2.7"}) {
    RunResult added = RunBinary({"-whitelist-add", good});
    EXPECT_EQ(added.status, 0) << good;
    EXPECT_EQ(added.err, "Success add whitelisted record(s)\n") << good;
    EXPECT_NE(Listed().find(std::string("\t") + good + "\n"), std::string::npos) << good;
  }
}

// An entry stored before the refusal existed can still be removed.
TEST_F(WhitelistE2E, OldUnfindableEntryCanBeDeleted) {
  ASSERT_TRUE(sources::AddWhiteIP("100.64.1.128/25", /*withIPv6=*/false).ok());
  ASSERT_NE(Listed().find("\t100.64.1.128/25\n"), std::string::npos);
  RunResult r = RunBinary({"-whitelist-del", "100.64.1.128/25"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Success remove whitelisted record(s)\n");
  EXPECT_EQ(Listed().find("100.64.1.128/25"), std::string::npos);
}

// After a crash the PID file may name an unrelated live process: the start replaces the
// file, -reload and -stop signal nothing; a PID file naming the real daemon still works.
class PidFileE2E : public OptionsE2E {
 protected:
  void SetUp() override {
    OptionsE2E::SetUp();
    std::filesystem::create_directories(root.at("/var/log"));
    std::filesystem::create_directories(root.at("/var/run"));
    root.setSetting("DizidoDUrozavaInterface", "lo");
  }
  std::string PidFile() const { return root.at("/var/run/dizidodurozava.pid"); }
};

TEST_F(PidFileE2E, AnotherProgramInThePidFileIsNeitherSignalledNorInTheWay) {
  ChildProcess other(root.at("/sleep"), {"sleep", "120"});
  WriteFile(PidFile(), std::to_string(other.pid()) + "\n");
  for (const char* opt : {"-reload", "-stop"}) {
    RunResult r = RunBinary({opt});
    EXPECT_EQ(r.status, 1) << opt;
    EXPECT_EQ(r.out, "") << opt;
    EXPECT_NE(r.err.find("Found Proccess PID " + std::to_string(other.pid()) + "\nProcess " +
                         std::to_string(other.pid()) + " named in " + PidFile() + " runs "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(", not this program: no signal sent (the pid file is stale)\n"), std::string::npos)
        << r.err;
    EXPECT_TRUE(other.Alive()) << opt;
  }

  ChildProcess d(root.at("/daemon"), Executable({"-debug"}));
  ASSERT_TRUE(d.WaitForErr("Starting Update Schedule thread..")) << d.err();
  EXPECT_EQ(ReadFile(PidFile()), std::to_string(d.pid()) + "\n");
  EXPECT_EQ(d.err().find("Already Proccess exists"), std::string::npos);
  EXPECT_TRUE(other.Alive());

  RunResult reload = RunBinary({"-reload"});
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(reload.out, "Signal sent successfully.\n");
  EXPECT_EQ(reload.err, "Found Proccess PID " + std::to_string(d.pid()) + "\n");
  ASSERT_TRUE(d.WaitForErr("Received HUP signal, reloading databases...")) << d.err();
  RunResult stop = RunBinary({"-stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Signal sent successfully.\n");
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_TRUE(other.Alive());
}

}  // namespace
}  // namespace dz::testing
