// The secrets through a full run of the executable: set on the command line, used
// by a daemon that blocks an address on the three remote firewalls, answers REST,
// reloads and reports, and by the GeoIP update. Afterwards no log, output, report or
// memcached item holds any of them, and the files that must hold them are owner-only.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "fakes/fortigate_server.h"
#include "fakes/maxmind_server.h"
#include "fakes/pfsense_server.h"
#include "fakes/proxmox_server.h"
#include "fakes/test_ca.h"
#include "platform/paths.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPmxPassword[] = "Pmx-Secret-Passw0rd-7f3a";
constexpr char kFortiKey[] = "FortiSecretKey0123456789abcdef";
constexpr char kPfToken[] = "PfSecretToken-5e8d91c2";
constexpr char kGeoKey[] = "GeoSecretLicence-19ab";
constexpr char kRestKey[] = "RestSecretKey-a1b2c3d4e5";
constexpr char kCrowdSecKey[] = "CrowdSecBouncerKey-9f8e7d6c";
constexpr char kCrowdSecPassword[] = "CrowdSec Machine Passw0rd-4b3a";
constexpr int64_t kGeoAccount = 424242;

struct Secret {
  // Both the name of the setting and the name of its file under the settings directory.
  const char* key;
  const char* value;
};
constexpr Secret kSecrets[] = {
    {"DizidoDUrozavaProxMoxPass", kPmxPassword},
    {"DizidoDUrozavaFortigateUser", kFortiKey},
    {"DizidoDUrozavaPfSenseAPIKEY", kPfToken},
    {"GeoIPKey", kGeoKey},
    {"DizidoDUrozavaHTTPApi", kRestKey},
    {"DizidoDUrozavaCrowdSecKey", kCrowdSecKey},
    {"DizidoDUrozavaCrowdSecPassword", kCrowdSecPassword},
};

// Binds to port 0 on loopback, so the kernel picks an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that the daemon can bind the port itself.
// Returns -1 when either call fails.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// One text command to memcached over its socket; the answer up to "END\r\n".
std::string MemcachedAsk(const std::string& socketPath, const std::string& command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  std::string answer;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(command.size())) {
    char buffer[4096];
    while (!answer.ends_with("END\r\n")) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// Every item memcached holds, key and value, one per line.
std::string MemcachedItems(const std::string& socketPath) {
  std::string items;
  const std::string dump = MemcachedAsk(socketPath, "lru_crawler metadump all\r\n");
  for (size_t at = dump.find("key="); at != std::string::npos; at = dump.find("key=", at + 1)) {
    // The key runs from after "key=" to the next space. For "key=SET%3Ax exp=-1" at 0 the space is
    // at 11, so the length is 11 - 0 - 4 = 7, giving "SET%3Ax". The key stays encoded, which is
    // why the test searches for %3A and not for a colon.
    const std::string key = dump.substr(at + 4, dump.find(' ', at) - at - 4);  // URL-encoded
    items += key + " " + MemcachedAsk(socketPath, "get " + key + "\r\n");
  }
  return items;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  // Keeps the permission bits with setuid, setgid and sticky, so a comparison with 0600 also
  // rejects those. A missing file gives 0 and fails the comparison too.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SecretsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* memcached = std::getenv("DIZIDODUROZAVA_TEST_MEMCACHED");
    // Skipping in SetUp also skips the test body; TearDown still runs, and unsetting a variable
    // that was never set does no harm.
    if (memcached == nullptr || *memcached == '\0') GTEST_SKIP() << "no memcached: run scripts/test.sh";
    memcachedSocket_ = memcached;
    ASSERT_TRUE(forti_.Start() && pf_.Start() && pmx_.Start());
    ASSERT_TRUE(maxmind_.ok());
    // The environment carries the fake server's address to the executable, which runs as a
    // separate process; TearDown removes it again.
    setenv("DIZIDODUROZAVA_TEST_MAXMIND_URL", maxmind_.BaseUrl().c_str(), 1);
    maxmind_.SetCredentials(kGeoAccount, kGeoKey);
    for (const char* edition : {"GeoLite2-City", "GeoLite2-Country", "GeoLite2-ASN"}) {
      maxmind_.SetDatabase(edition, std::string("mmdb ") + edition + "\n");
    }

    // The daemon mirrors settings into memcached from its start on.
    fs::create_directories(fs::path(paths::MemcachedSocket()).parent_path());
    // Links the path the daemon uses under the private root to the socket of the memcached already
    // running. The parent directory must exist first.
    fs::create_symlink(memcachedSocket_, paths::MemcachedSocket());
    fs::create_directories(fs::path(paths::MemcachedInitScript()).parent_path());
    WriteFile(paths::MemcachedInitScript(), "#!/bin/sh\n");
    fs::create_directories(root_.at("/var/log"));
    fs::create_directories(root_.at("/var/run"));
  }
  void TearDown() override { unsetenv("DIZIDODUROZAVA_TEST_MAXMIND_URL"); }

  // Runs of the executable go through here rather than straight to RunBinary, because only what is
  // added to seen_ is searched for secrets at the end.
  RunResult Run(const std::vector<std::string>& args) {
    RunResult r = RunBinary(args);
    seen_ += r.out + r.err;
    return r;
  }
  // Every file under the root but the two stores that must hold secrets.
  std::string EveryOtherFile() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      const std::string path = entry.path().string();
      // The link to the memcached socket is passed over as well, since it does not lead to a
      // regular file.
      if (!entry.is_regular_file() || path.starts_with(paths::SettingsDir()) || path == paths::GeoIPConf())
        continue;
      all += ReadFile(path);
    }
    return all;
  }

  // The order of the members matters. They are built from top to bottom and destroyed in reverse,
  // so the root outlives all the others, and ca_ exists before trust_ and the four servers that
  // are given it.
  PrivateRoot root_;
  TestCa ca_;
  ScopedCaFile trust_{ca_.ca()};
  FortigateServer forti_{&ca_, kFortiKey};
  PfSenseServer pf_{&ca_, "client", kPfToken};
  ProxmoxServer pmx_{&ca_};
  MaxmindServer maxmind_{&ca_};
  std::string memcachedSocket_;
  std::string seen_;  // every output of every run
};

TEST_F(SecretsE2E, NoSecretLeavesItsStore) {
  forti_.AddGroup("dzgroup");
  pf_.PutAlias({"dzalias", "host", {}, "", {}});
  pmx_.AddUser("dzuser@pam", kPmxPassword);
  pmx_.AddIpSet("dzset");
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"DizidoDUrozavaProxMoxEnabled", "1"},
                                                        {"DizidoDUrozavaProxMoxServer", pmx_.HostPort()},
                                                        {"DizidoDUrozavaProxMoxuser", "dzuser"},
                                                        {"DizidoDUrozavaProxMoxIpSet", "dzset"},
                                                        {"DizidoDUrozavaPfSenseEnable", "1"},
                                                        {"DizidoDUrozavaPfSenseAddr", pf_.BaseUrl()},
                                                        {"DizidoDUrozavaPfSenseID", "client"},
                                                        {"DizidoDUrozavaPfSenseIPset", "dzalias"},
                                                        {"DizidoDUrozavaFortigateAPI", "1"},
                                                        {"DizidoDUrozavaFortigateAddr", forti_.HostPort()},
                                                        {"DizidoDUrozavaFortigateIPset", "dzgroup"}}) {
    root_.setSetting(key, value);
  }
  const int port = FreePort();
  ASSERT_GT(port, 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-proxmox-password", kPmxPassword},
           {"-fortigate-key", kFortiKey},
           {"-pfsense-apitoken", kPfToken},
           {"-geoip-account", std::to_string(kGeoAccount), "-geoip-key", kGeoKey},
           {"-http-on", "-http-port", std::to_string(port), "-http-key", kRestKey},
           {"-crowdsec-key", kCrowdSecKey, "-enable-crowdsec"},
           {"-crowdsec-machine", "dzmachine", "-crowdsec-password", kCrowdSecPassword,
            "-crowdsec-push-on"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.out << r.err;
  }
  for (const Secret& secret : kSecrets) {
    EXPECT_EQ(root_.setting(secret.key), secret.value) << secret.key;
    EXPECT_EQ(Mode(paths::SettingsDir() + "/" + secret.key), 0600u) << secret.key;
  }
  WriteFile(paths::SourcesDir() + "/7", "203.0.113.40\n");

  ChildProcess daemon(root_.at("/daemon"), Executable({"-debug", "-trace", "-interface", "lo"}));
  ASSERT_TRUE(daemon.WaitForErr("Starting Update Schedule thread..", 30s)) << daemon.err();
  httplib::Client rest("127.0.0.1", port);
  rest.set_read_timeout(60, 0);
  bool answered = false;
  for (int i = 0; i < 250 && !answered; ++i) {
    auto res = rest.Get("/scan/203.0.113.40", {{"X-Auth-Token", kRestKey}});
    answered = res && res->status == 200 && res->body.find("BAD") != std::string::npos;
    if (!answered) std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(answered) << daemon.err();
  // The scan answers once decided; each firewall's worker delivers on its own time.
  EXPECT_TRUE(WaitUntil([&] { return forti_.Objects().count("BrimtaPCAP:3405803816") == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return pmx_.HasEntry("dzset", "203.0.113.40"); }));
  ASSERT_TRUE(WaitUntil([&] {
    const auto alias = pf_.GetAlias("dzalias");
    return alias && alias->address == std::vector<std::string>{"203.0.113.40"};
  }));

  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.WaitForErr("Loading databases...")) << daemon.err();
  ASSERT_TRUE(rest.Get("/service/reload", {{"X-Auth-Token", kRestKey}}));
  kill(daemon.pid(), SIGUSR1);
  ASSERT_TRUE(daemon.WaitForErr("Number of bad addresses found")) << daemon.err();
  for (const char* report : {"-status", "-proxmox-status", "-fortigate-status", "-pfsense-status",
                             "-geoip-status", "-fortigate-list", "-pfsense-list", "-proxmox-list"}) {
    RunResult r = Run({report});
    EXPECT_EQ(r.status, 0) << report << "\n" << r.out << r.err;
  }
  RunResult update = Run({"-geoip-update"});
  EXPECT_EQ(update.status, 0) << update.out << update.err;
  EXPECT_EQ(Mode(paths::GeoIPConf()), 0600u);
  EXPECT_NE(ReadFile(paths::GeoIPConf()).find(kGeoKey), std::string::npos);
  kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);

  const std::string outputs = seen_ + daemon.err() + daemon.out();
  const std::string files = EveryOtherFile();
  const std::string items = MemcachedItems(memcachedSocket_);
  EXPECT_NE(outputs.find("*cdef\n"), std::string::npos) << "the reports' masked key is missing";
  EXPECT_NE(outputs.find("\tPush password....: set\n"), std::string::npos) << "no report named the password";
  EXPECT_NE(items.find("SET%3ASET%3A"), std::string::npos)
      << "the daemon mirrored nothing, so the check below proves nothing:\n"
      << items;
  for (const Secret& secret : kSecrets) {
    EXPECT_EQ(outputs.find(secret.value), std::string::npos) << secret.key << " in an output";
    EXPECT_EQ(files.find(secret.value), std::string::npos) << secret.key << " in a file";
    EXPECT_EQ(items.find(secret.value), std::string::npos) << secret.key << " in memcached";
    EXPECT_EQ(items.find(std::string("SET%3ASET%3A") + secret.key + " "), std::string::npos) << secret.key;
  }
}

}  // namespace
}  // namespace dz::testing
