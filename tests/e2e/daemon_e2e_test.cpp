// Black-box tests of the executable's lifecycle: a foreground daemon under a private
// root answering its signals, the PID file rules, and the first-run settings.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "child_process.h"
#include "fakes/fortigate_server.h"
#include "fakes/test_ca.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so no test shares a root. SetUp creates
// the database and the log and PID file directories before the program starts.
class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sources::CreateDB().ok());
    fs::create_directories(root.at("/var/log"));
    fs::create_directories(root.at("/var/run"));
  }
  PrivateRoot root;
};

TEST_F(DaemonE2E, ForegroundDaemonAnswersSignals) {
  ChildProcess d(root.at("/daemon"), Executable({"-debug", "-interface", "lo"}));
  ASSERT_TRUE(d.WaitForErr("Starting Update Schedule thread..")) << d.err();
  // The wait above comes first because the daemon writes this file during its start. The PID
  // equals the child's own, which shows that debug mode did not move on into a forked copy.
  EXPECT_EQ(ReadFile(root.at("/var/run/dizidodurozava.pid")), std::to_string(d.pid()) + "\n");
  EXPECT_EQ(root.setting("DizidoDUrozavaInterface"), "lo");

  kill(d.pid(), SIGHUP);
  ASSERT_TRUE(d.WaitForErr("Loading databases...")) << d.err();
  EXPECT_NE(d.err().find("Received HUP signal, reloading databases..."), std::string::npos);

  kill(d.pid(), SIGUSR1);
  ASSERT_TRUE(d.WaitForErr("Number of bad addresses found: 0")) << d.err();
  // Loopback traffic of other tests may be captured meanwhile.
  EXPECT_TRUE(std::regex_search(d.err(), std::regex(R"(Statistics: Number of captured packets: \d+)")));
  for (const char* line :
       {"Statistics: Memory Usage: Memory usage: ", "Statistics: Number received syslog messages: 0",
        "Statistics: Number received Fortinet syslog messages: 0"}) {
    EXPECT_NE(d.err().find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(std::regex_search(d.err(), std::regex(R"(Memory usage: \d+\.\d\d MB \(\d+\.\d\d GB\))")));

  kill(d.pid(), SIGINT);
  // Staying alive has no event to wait for, so the pause gives an exit the time to show before
  // Alive looks.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(d.Alive());

  // -reload reaches the daemon through the PID file.
  RunResult r = RunBinary({"-reload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Signal sent successfully.\n");
  EXPECT_EQ(r.err, "Found Proccess PID " + std::to_string(d.pid()) + "\n");

  kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_NE(d.err().find("Received KILL signal Terminate process"), std::string::npos);
  EXPECT_TRUE(fs::exists(root.at("/var/run/dizidodurozava.pid")));  // left in place
}

// FortiGate remediation on: the cleaning job runs once at the start and again after a
// reload (with the FortiGate syslog analysis on), and each run removes expired objects.
TEST_F(DaemonE2E, FortigateCleaningRunsAtStartAndAfterAReload) {
  TestCa ca;
  ScopedCaFile trust(ca.ca());
  FortigateServer forti(&ca, "fortikey-1234");
  ASSERT_TRUE(forti.Start());
  // The object name carries the IPv4 address as one number: 1*16777216 + 2*65536 + 3*256 + 4 =
  // 16909060.
  forti.AddGroup("dzgroup", {"BrimtaPCAP:16909060"});
  // 1577836800 is 2020-01-01 00:00:00 UTC in Unix time, so this object has long expired. The next
  // one has no TTL in its comment and has to survive the cleaning.
  forti.AddObject("BrimtaPCAP:16909060", "1.2.3.4", "Added:2020-01-01 00:00:00 | TTL:1577836800");
  forti.AddObject("BrimtaPCAP:16909061", "1.2.3.5", "kept by hand");
  root.setSetting("DizidoDUrozavaFortigateAPI", "1");
  root.setSetting("DizidoDUrozavaFortigateAddr", forti.HostPort());
  root.setSetting("DizidoDUrozavaFortigateUser", "fortikey-1234");
  root.setSetting("DizidoDUrozavaFortigateIPset", "dzgroup");
  root.setSetting("DizidoDUrozavaFortigateSchedule", "3");

  ChildProcess d(root.at("/daemon"), Executable({"-debug", "-interface", "lo"}));
  ASSERT_TRUE(d.WaitForErr("Starting Fortigate Schedule thread..")) << d.err();
  for (const char* line :
       {"Fortigate remediation is set to ACTIVE", "Set Cleaning schedule to each */5 * * * *mn",
        "Proxmox remediation is set to INACTIVE"}) {
    EXPECT_NE(d.err().find(line), std::string::npos) << line;
  }
  ASSERT_TRUE(d.WaitForErr("Remove stored ip BrimtaPCAP:16909060/1.2.3.4 255.255.255.255 from Fortigate"))
      << d.err();
  // The log line does not prove that the server has dropped the object yet, so this asks up to 250
  // times, 20 ms apart, about 5 seconds, and returns the state of a last look.
  auto gone = [&] {
    for (int i = 0; i < 250 && forti.Objects().count("BrimtaPCAP:16909060") != 0; ++i)
      std::this_thread::sleep_for(20ms);
    return forti.Objects().count("BrimtaPCAP:16909060") == 0;
  };
  EXPECT_TRUE(gone());
  EXPECT_EQ(forti.Objects().count("BrimtaPCAP:16909061"), 1u);

  // Put back because the first run removed it; without it gone() would be true at once and the
  // second run would go unproven.
  forti.AddObject("BrimtaPCAP:16909060", "1.2.3.4", "Added:2020-01-01 00:00:00 | TTL:1577836800");
  root.setSetting("DizidoDUrozavaFortigateEnable", "1");
  kill(d.pid(), SIGHUP);
  ASSERT_TRUE(d.WaitForErr("Scanning Fortigate group object..")) << d.err();
  EXPECT_TRUE(gone());
  kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.err().find("fortikey-1234"), std::string::npos);
}

TEST_F(DaemonE2E, LiveCopyInPidFileStopsTheStart) {
  // A live copy is a process of this program; any other PID is a stale file.
  root.setSetting("DizidoDUrozavaInterface", "lo");
  ChildProcess first(root.at("/first"), Executable({"-debug"}));
  ASSERT_TRUE(first.WaitForErr("Starting Update Schedule thread..")) << first.err();
  RunResult r = RunBinary({"-debug"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Already Proccess exists " + std::to_string(first.pid()) + " in memory, aborting\n"),
            std::string::npos)
      << r.err;
  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(DaemonE2E, StalePidFileIsReplaced) {
  root.setSetting("DizidoDUrozavaInterface", "lo");
  // Three contents that name no running process: no number at all, a PID above the 4194304 limit
  // of Linux, and a negative value. Each has to be overwritten with the new daemon's PID.
  for (const std::string content : {"garbage", "999999999\n", "-1\n"}) {
    WriteFile(root.at("/var/run/dizidodurozava.pid"), content);
    ChildProcess d(root.at("/daemon"), Executable({"-debug"}));
    ASSERT_TRUE(d.WaitForErr("Starting Update Schedule thread..")) << content << d.err();
    EXPECT_EQ(ReadFile(root.at("/var/run/dizidodurozava.pid")), std::to_string(d.pid()) + "\n");
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
}

TEST_F(DaemonE2E, MissingInterfaceEndsWithStatus1) {
  // With no interface stored, the brackets in the message stay empty and a Panic line comes first;
  // with an unknown name the second run prints just the line with that name.
  RunResult r = RunBinary({"-debug"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Panic: Please, set the network interface to use\n"
            "Unable to set configuration: Listen interface [] does not exists\n");
  root.setSetting("DizidoDUrozavaInterface", "nosuchif0");
  r = RunBinary({"-debug"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to set configuration: Listen interface [nosuchif0] does not exists\n");
}

// A set the kernel cannot be asked for (its name is too long) stops the start with
// status 1, before any PID file is written.
TEST_F(DaemonE2E, FailedIpsetPreparationEndsWithStatus1) {
  root.setSetting("DizidoDUrozavaIpSetEnabled", "1");
  // The kernel keeps 32 bytes for a set name with its terminating zero, so 31 characters fit and
  // these 40 do not.
  root.setSetting("DizidoDUrozavaIpSetObject", std::string(40, 'x'));
  RunResult r = RunBinary({"-debug", "-interface", "lo"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("IPSet error"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root.at("/var/run/dizidodurozava.pid")));
}

TEST_F(DaemonE2E, DetachedDaemonRunsInTheBackground) {
  root.setSetting("DizidoDUrozavaInterface", "lo");
  root.setSetting("DizidoDUrozavaDaemon", "1");
  RunResult r = RunBinary({"-syslog-udp-port", "5599"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string pidPath = root.at("/var/run/dizidodurozava.pid");
  pid_t pid = 0;
  // The daemon is no child of the test, so its PID comes from the file. The final newline marks a
  // whole write: from a half-written 123 of 12345 the test would otherwise signal another process.
  for (int i = 0; i < 200 && pid == 0; ++i) {
    std::string text = ReadFile(pidPath);
    if (!text.empty() && text.back() == '\n') pid = std::stoi(text);
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_GT(pid, 0);
  // The kernel shows the arguments in cmdline with a zero byte after each, so an exact match means
  // one argument, the name the copy gave itself.
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(pid) + "/cmdline"), std::string("[brimtapsniffer]") + '\0');
  // The copy runs without options and keeps the port the start stored.
  EXPECT_EQ(root.setting("DizidoDUrozavaSyslogUDPPort"), "5599");
  // A file created with mode 0644 under umask 027 would end up as 0640.
  struct stat st {};
  ASSERT_EQ(stat(pidPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the copy's umask 027 must not narrow the PID file";
  EXPECT_EQ(kill(pid, SIGTERM), 0);
  // waitpid works for children alone, so signal 0 probes whether the process still exists, for up
  // to 200 * 25 ms = 5 seconds, before the log is read.
  for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_NE(ReadFile(root.at("/var/log/dizidodurozava-service.log")).find("Received KILL signal"),
            std::string::npos);
}

// The stored daemon mode asks for a detached copy, yet the PID in the file has to be the child's
// own: -debug wins.
TEST_F(DaemonE2E, DebugModeStaysInForegroundEvenInDaemonMode) {
  root.setSetting("DizidoDUrozavaDaemon", "1");
  ChildProcess d(root.at("/daemon"), Executable({"-debug", "-interface", "lo"}));
  ASSERT_TRUE(d.WaitForErr("Starting Update Schedule thread..")) << d.err();
  EXPECT_EQ(ReadFile(root.at("/var/run/dizidodurozava.pid")), std::to_string(d.pid()) + "\n");
  kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

TEST_F(DaemonE2E, ReloadAndStopWithoutADaemon) {
  struct Case {
    std::string pidContent;  // "" = no PID file
    int status;
    std::string out, errStart;
  };
  const Case cases[] = {
      {"", 1, "",
       "No pid file " + root.at("/var/run/dizidodurozava.pid") + " found, did the daemon running ?\n"},
      {"0\n", 1, "", "Proccess did not run in memory, aborting (return process id 0)\n"},
      {"abc", 1, "", "Error invalid pid"},
      // kill(-1) would signal every process: a negative PID is refused.
      {"-1\n", 1, "", "Error invalid pid"},
      {"999999999\n", 1, "Error sending signal: No such process\n", "Found Proccess PID 999999999\n"},
  };
  for (const auto& c : cases) {
    fs::remove(root.at("/var/run/dizidodurozava.pid"));
    if (!c.pidContent.empty()) WriteFile(root.at("/var/run/dizidodurozava.pid"), c.pidContent);
    for (const char* opt : {"-reload", "-stop"}) {
      RunResult r = RunBinary({opt});
      EXPECT_EQ(r.status, c.status) << opt << " " << c.pidContent;
      EXPECT_EQ(r.out, c.out) << opt << " " << c.pidContent;
      // rfind limited to position 0 is a starts-with test, so the program may print more after the
      // expected text.
      EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << opt << " got: " << r.err;
    }
  }
}

TEST_F(DaemonE2E, FirstRunWritesGeneratedSettingsAndSecondKeepsThem) {
  RunResult r = RunBinary({"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Version: 1.0.42\n");
  std::string key = root.setting("DizidoDUrozavaHTTPApi");
  std::string port = root.setting("DizidoDUrozavaHTTPPort");
  // The key is generated, so the test can check its form, eight characters of this set, and later
  // that the second run left it the same.
  EXPECT_TRUE(std::regex_match(key, std::regex(R"([0-9a-zA-Z_@=#-]{8})"))) << key;
  EXPECT_GT(std::stoi(port), 0);
  EXPECT_EQ(root.setting("DizidoDUrozavaProxMoxSched"), "15");
  struct stat st {};
  ASSERT_EQ(stat(root.at("/etc/brimta-postfix/settings/Daemons/DizidoDUrozavaHTTPApi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(RunBinary({"--version"}).status, 0);
  EXPECT_EQ(root.setting("DizidoDUrozavaHTTPApi"), key);
  EXPECT_EQ(root.setting("DizidoDUrozavaHTTPPort"), port);
  EXPECT_EQ(root.setting("DizidoDUrozavaProxMoxSched"), "15");
}

}  // namespace
}  // namespace dz::testing
