// The daemon's REST service under hostile clients, through the executable: the daemon in
// a namespace of its own with the open-file limit systemd gives (1024), REST on the veth
// address; from the peer namespace 1,400 idle and 300 slow connections, then 24 header
// bombs. The daemon stays up, a scan from the host side is answered within a second, the
// listed address it scans is blocked in the kernel set, and its memory stays bounded.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fakes/netns.h"
#include "restapi/rest_client.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHost = "203.0.113.10";
const std::string kPeer = "203.0.113.5";
constexpr int kPort = 8089;
constexpr char kKey[] = "pressure-k3y-0123";

// A TCP connection to the daemon made from inside the named namespace: the socket keeps
// the namespace it was made in, whatever thread uses it afterwards.
std::vector<UniqueFd> ConnectIn(const std::string& ns, int count) {
  std::vector<UniqueFd> fds;
  InNamedNetns(ns, [&] {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kPort);
    inet_pton(AF_INET, kHost.c_str(), &server.sin_addr);
    for (int i = 0; i < count; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) continue;
      fds.push_back(std::move(fd));
    }
  });
  return fds;
}

// One keyed GET from the host namespace, its answer and how long it took.
struct Timed {
  HttpReply reply;
  Clock::duration took{};
};
Timed KeyedGet(const std::string& ns, const std::string& target) {
  const auto start = Clock::now();
  std::vector<UniqueFd> fd = ConnectIn(ns, 1);
  if (fd.empty()) return {};
  SendAll(fd[0].get(), "GET " + target + " HTTP/1.1\r\nHost: " + kHost + "\r\nX-Auth-Token: " + kKey +
                           "\r\nConnection: close\r\n\r\n");
  const Received r = ReadUntilClosed(fd[0].get(), 30s);
  return {ParseReply(r.bytes), Clock::now() - start};
}

long ResidentMB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

class RestPressureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseOpenFileLimit(8192);
    ASSERT_TRUE(PrepareCaptureRoot(root, "198.51.100.0/24\n"));
    root.setSetting("DizidoDUrozavaNftEnabled", "1");
    root.setSetting("DizidoDUrozavaEnableHTTP", "1");
    root.setSetting("DizidoDUrozavaHTTPInterface", "veth0");
    root.setSetting("DizidoDUrozavaHTTPPort", std::to_string(kPort));
    root.setSetting("DizidoDUrozavaHTTPApi", kKey);
    fs::permissions(root.at("/etc/brimta-postfix/settings/Daemons/DizidoDUrozavaHTTPApi"),
                    fs::perms::owner_read | fs::perms::owner_write);
  }
  PrivateRoot root;
};

TEST_F(RestPressureE2E, DaemonServesAndBlocksUnderIdleSlowAndHeaderBombClients) {
  NamespacePair ns("dzrp", kHost + "/24", kPeer + "/24");
  ASSERT_TRUE(ns.ok()) << "cannot make the namespaces (needs root)";
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // The soft limit systemd gives a service; the hard one left as it is.
  ChildProcess d(root.at("/daemon"),
                 ns.InHost(std::vector<std::string>{
                     "prlimit", "--nofile=1024:" + std::to_string(files.rlim_max), BinaryPath(), "-debug"}));
  ASSERT_TRUE(d.WaitForErr("Listen REST API service on " + kHost + ":" + std::to_string(kPort))) << d.err();
  ASSERT_TRUE(WaitUntil([&] { return KeyedGet(ns.host(), "/scan/192.0.2.1").reply.status == 200; }))
      << d.err();
  const long startMB = ResidentMB(d.pid());

  std::vector<UniqueFd> idle = ConnectIn(ns.peer(), 1400);
  std::vector<UniqueFd> slow = ConnectIn(ns.peer(), 300);
  EXPECT_GT(idle.size() + slow.size(), 1000u);
  for (const UniqueFd& fd : slow) SendAll(fd.get(), "GET /scan/198.51.100.1 HTTP/1.1\r\n");
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (const UniqueFd& fd : slow) SendAll(fd.get(), "X");
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  for (int round = 0; round < 3; ++round) {
    const Timed scan = KeyedGet(ns.host(), "/scan/198.51.100." + std::to_string(20 + round));
    EXPECT_LT(scan.took, 1s) << "round " << round;
    EXPECT_NE(scan.reply.body.find("\"Result\": \"BAD\""), std::string::npos) << scan.reply.body << d.err();
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(WaitUntil([&] {
    return Quiet(ns.InHost("nft get element inet dizidodurozava blocklist '{ 198.51.100.20 }'")) == 0;
  })) << d.err();
  EXPECT_TRUE(d.Alive());
  const long pressedMB = ResidentMB(d.pid());
  // Growth over the start, not a total: the start itself follows the build (a sanitizer
  // build's resident size grows with the code).
  EXPECT_LT(pressedMB - startMB, 100) << "at start " << startMB << " MB";
  stop = true;
  trickle.join();
  idle.clear();
  slow.clear();

  // Header bombs: endless short headers on 24 connections until the daemon ends them.
  std::vector<UniqueFd> bombs = ConnectIn(ns.peer(), 24);
  std::string headers = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 20000; ++i) headers += "X-" + std::to_string(i) + ": y\r\n";
  std::vector<std::thread> senders;
  for (const UniqueFd& fd : bombs) {
    senders.emplace_back([&fd, &headers] {
      for (int i = 0; i < 4; ++i) {
        if (!SendAll(fd.get(), headers)) break;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  for (const UniqueFd& fd : bombs) {
    const Received r = ReadUntilClosed(fd.get(), 10s);
    EXPECT_TRUE(r.closed);
    // The answer can be lost to the reset that closing over unread bytes sends.
    if (!r.bytes.empty()) {
      EXPECT_EQ(ParseReply(r.bytes).status, 431) << r.bytes.substr(0, 200);
    }
  }
  EXPECT_TRUE(d.Alive());
  const long bombedMB = ResidentMB(d.pid());
  EXPECT_LT(bombedMB - startMB, 100);
  EXPECT_EQ(KeyedGet(ns.host(), "/").reply.status, 200);
  RecordProperty("rss_mb_start", std::to_string(startMB));
  RecordProperty("rss_mb_pressed", std::to_string(pressedMB));
  RecordProperty("rss_mb_bombed", std::to_string(bombedMB));
  std::cerr << "RSS MB: start " << startMB << ", idle+slow " << pressedMB << ", header bombs " << bombedMB
            << "\n";

  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.err();
}

}  // namespace
}  // namespace dz::testing
