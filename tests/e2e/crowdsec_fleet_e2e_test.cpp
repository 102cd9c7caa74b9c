// Two daemons as members of a CrowdSec fleet on one LAN: the real local API, its data on
// PostgreSQL, listens on a bridge; daemon A and daemon B each sit in a namespace of
// their own, with their own root, and stream its decisions. A also pushes what it
// detects as alerts, so a peer A catches is blocked by B as well; an outage of the local
// API loses no alert and sends none twice.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "child_process.h"
#include "fakes/crowdsec_peer.h"
#include "fakes/netns.h"
#include "pgtest.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The LAN uses the benchmarking range: addresses of private networks are never judged.
const std::string kLapi = "198.18.0.1";
const std::string kA = "198.18.0.11";
const std::string kB = "198.18.0.12";
const std::string kPeer = "198.18.0.20";
// The peer's other addresses, listed on A, for the outage: 198.18.1.1 to 198.18.1.100.
constexpr int kOutageSources = 100;
const std::string kSet = "dzfleet";
const std::string kScenario = "dizidodurozava/source-list";
const std::string kMachine = "dizidodurozava-a";
const std::string kPassword = "fleet-Pa55word-a";
constexpr auto kPoll = 1s;

std::string OutageSource(int i) { return fmt::format("198.18.1.{}", i); }

// Runs the argv under the root: each daemon of the test has its own.
std::vector<std::string> Under(const PrivateRoot& root, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"env", "DIZIDODUROZAVA_ROOT=" + root.path()});
  return argv;
}

// Alerts the local API holds, per source address and scenario.
std::map<std::pair<std::string, std::string>, int> Alerts(const CrowdsecPeer& lapi) {
  std::map<std::pair<std::string, std::string>, int> count;
  const RunResult listed = lapi.Cscli({"alerts", "list", "-o", "json", "--limit", "0"});
  if (listed.status != 0) return count;
  const nlohmann::json alerts = nlohmann::json::parse(listed.out, nullptr, false);
  if (!alerts.is_array()) return count;
  for (const nlohmann::json& alert : alerts) {
    const nlohmann::json source = alert.value("source", nlohmann::json::object());
    ++count[{source.value("value", ""), alert.value("scenario", "")}];
  }
  return count;
}

int AlertsFor(const CrowdsecPeer& lapi, const std::string& source) {
  int n = 0;
  for (const auto& [key, count] : Alerts(lapi)) {
    if (key.first == source) n += count;
  }
  return n;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class CrowdsecFleetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = CrowdsecPeer::Missing({"crowdsec", "cscli"}); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    ASSERT_FALSE(pg.socketDir().empty()) << "no PostgreSQL server for the local API";
  }

  // The member's root: its local database, capture on veth0 with the listed sources, the
  // kernel set and the stream from the local API on the bridge.
  void Configure(const PrivateRoot& root, const std::string& listed, const std::string& key) {
    // The local database goes under the root the variable names while it is made.
    const std::string current = std::getenv("DIZIDODUROZAVA_ROOT");
    setenv("DIZIDODUROZAVA_ROOT", root.path().c_str(), 1);
    const bool prepared = PrepareCaptureRoot(root, listed);
    setenv("DIZIDODUROZAVA_ROOT", current.c_str(), 1);
    ASSERT_TRUE(prepared);
    ASSERT_FALSE(key.empty()) << lapi->Logs();
    root.setSetting("DizidoDUrozavaIpSetEnabled", "1");
    root.setSetting("DizidoDUrozavaIpSetObject", kSet);
    root.setSetting("DizidoDUrozavaIpSetTimeout", "45");
    root.setSetting("DizidoDUrozavaCrowdSecStream", "1");
    root.setSetting("DizidoDUrozavaCrowdSecPoll", std::to_string(kPoll.count()));
    root.setSetting("DizidoDUrozavaCrowdSecURL", lapi->url());
    Secret(root, "DizidoDUrozavaCrowdSecKey", key);
  }

  // A pushes its detections, logged in as its machine.
  void PushFrom(const PrivateRoot& root) {
    ASSERT_EQ(lapi->AddMachine(kMachine, kPassword), "");
    root.setSetting("DizidoDUrozavaCrowdSecPush", "1");
    root.setSetting("DizidoDUrozavaCrowdSecMachine", kMachine);
    Secret(root, "DizidoDUrozavaCrowdSecPassword", kPassword);
  }

  static void Secret(const PrivateRoot& root, const std::string& key, const std::string& value) {
    root.setSetting(key, value);
    fs::permissions(root.at("/etc/brimta-postfix/settings/Daemons/" + key),
                    fs::perms::owner_read | fs::perms::owner_write);
  }

  void StartLapi(const Lan& lan) {
    ASSERT_EQ(lan.error(), "") << "cannot make the LAN (needs root)";
    CrowdsecPeer::Options options;
    options.listen = kLapi + ":8080";
    options.postgresSocketDir = pg.socketDir();
    lapi.emplace(dir, options);
    ASSERT_EQ(lapi->error(), "");
    ASSERT_NE(lapi->database(), "");
    ASSERT_EQ(lapi->Start(), "");
  }

  // Waits until the daemon started capturing and made its set.
  static void Started(const Lan& lan, const std::string& member, const ChildProcess& d) {
    ASSERT_TRUE(d.WaitForErr("Starting to read packets")) << d.err();
    ASSERT_TRUE(WaitUntil([&] { return Quiet(lan.In(member, "ipset list -n " + kSet)) == 0; })) << d.err();
  }

  static bool InSet(const Lan& lan, const std::string& member, const std::string& address) {
    return Quiet(lan.In(member, "ipset test " + kSet + " " + address)) == 0;
  }

  std::string Logs(const ChildProcess& a) const {
    return lapi->Logs() + "\n--- daemon A\n" + a.err() + "\n--- A's decision log\n" +
           ReadFile(rootA.at("/var/log/crowdsec-custom-bouncer.log"));
  }

  PostgresServer pg;
  PrivateRoot rootA;
  PrivateRoot rootB;
  const std::string dir = rootA.at("/crowdsec");
  std::optional<CrowdsecPeer> lapi;
};

// Packets the DROP rule on the set has matched in the member's namespace; -1 without it.
long Dropped(const Lan& lan, const std::string& member) {
  const std::string rules = Shell(lan.In(member, "iptables -L INPUT -v -x -n"));
  for (size_t at = 0; (at = rules.find('\n', at)) != std::string::npos;) {
    const size_t end = rules.find('\n', ++at);
    const std::string line = rules.substr(at, end - at);
    if (line.find("match-set " + kSet + " src") != std::string::npos) {
      return std::strtol(line.c_str(), nullptr, 10);
    }
  }
  return -1;
}

// The peer connects to a closed TCP port of the address: true when the host answered
// (refused at once), false when nothing came back within two seconds.
bool Answers(const Lan& lan, const std::string& address) {
  return Quiet(lan.In("peer", "timeout 2 bash -c 'exec 3<>/dev/tcp/" + address + "/9'")) != 124 * 256;
}

TEST_F(CrowdsecFleetE2E, WhatOneMemberDetectsTheOtherBlocksUntilTheDecisionIsDeleted) {
  ASSERT_EQ(InFreshNetns([&] {
              Lan lan("dzf", kLapi + "/16", {{"a", kA + "/16"}, {"b", kB + "/16"}, {"peer", kPeer + "/16"}});
              ASSERT_NO_FATAL_FAILURE(StartLapi(lan));
              ASSERT_NO_FATAL_FAILURE(Configure(rootA, kPeer + "/32\n", lapi->AddBouncer("member-a")));
              ASSERT_NO_FATAL_FAILURE(Configure(rootB, "192.0.2.250/32\n", lapi->AddBouncer("member-b")));
              ASSERT_NO_FATAL_FAILURE(PushFrom(rootA));

              ChildProcess a(rootA.at("/daemon"), lan.In("a", Under(rootA, Executable({"-trace"}))));
              ChildProcess b(rootB.at("/daemon"), lan.In("b", Under(rootB, Executable({"-trace"}))));
              ASSERT_NO_FATAL_FAILURE(Started(lan, "a", a));
              ASSERT_NO_FATAL_FAILURE(Started(lan, "b", b));
              ASSERT_EQ(Quiet(lan.In("b", "iptables -I INPUT -m set --match-set " + kSet + " src -j DROP")),
                        0);
              ASSERT_TRUE(Answers(lan, kB)) << "B does not answer the peer before any decision";

              // The peer's datagram to A: A detects it and blocks it itself.
              ASSERT_EQ(Quiet(lan.In("peer", "bash -c 'echo x > /dev/udp/" + kA + "/5353'")), 0);
              ASSERT_TRUE(WaitUntil([&] { return InSet(lan, "a", kPeer); })) << a.err();
              // Its alert reaches the local API, whose profile bans the peer; B's stream takes it.
              ASSERT_TRUE(WaitUntil([&] { return AlertsFor(*lapi, kPeer) > 0; }, 30s)) << Logs(a);
              const Clock::time_point visible = Clock::now();
              ASSERT_TRUE(WaitUntil([&] { return InSet(lan, "b", kPeer); }, 10s)) << b.err();
              const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - visible);
              std::printf("B holds the peer %lld ms after its alert is visible (poll %lld s)\n",
                          static_cast<long long>(took.count()), static_cast<long long>(kPoll.count()));
              EXPECT_LE(took, kPoll + 1s);
              EXPECT_EQ((Alerts(*lapi)[{kPeer, kScenario}]), 1) << lapi->Cscli({"alerts", "list"}).out;

              // B drops what the peer sends it now.
              const long before = Dropped(lan, "b");
              EXPECT_FALSE(Answers(lan, kB));
              EXPECT_GT(Dropped(lan, "b"), before) << Shell(lan.In("b", "iptables -L INPUT -v -n"));

              // The ban comes back to A on its stream too: A sends no second alert for it.
              ASSERT_TRUE(WaitUntil(
                  [&] {
                    return ReadFile(rootA.at("/var/log/crowdsec-custom-bouncer.log"))
                               .find("CrowdSec stream: 1 added") != std::string::npos;
                  },
                  10s))
                  << Logs(a);
              std::this_thread::sleep_for(3 * kPoll);
              EXPECT_EQ(AlertsFor(*lapi, kPeer), 1) << lapi->Cscli({"alerts", "list"}).out << Logs(a);

              // Deleting the decision frees the peer on both members.
              RunResult deleted = lapi->Cscli({"decisions", "delete", "--ip", kPeer});
              ASSERT_EQ(deleted.status, 0) << deleted.err;
              EXPECT_TRUE(WaitUntil([&] { return !InSet(lan, "b", kPeer); }, 10s)) << b.err();
              EXPECT_TRUE(WaitUntil([&] { return !InSet(lan, "a", kPeer); }, 10s)) << Logs(a);
              EXPECT_TRUE(Answers(lan, kB));
              EXPECT_EQ(AlertsFor(*lapi, kPeer), 1) << Logs(a);

              for (ChildProcess* d : {&a, &b}) {
                ::kill(d->pid(), SIGTERM);
                EXPECT_EQ(d->Wait(), 0) << d->err();
              }
              EXPECT_EQ(Count(a.err(), "CrowdSec alert push failing"), 0) << a.err();
              EXPECT_EQ(Count(a.err(), "Detected bad IP [" + kPeer + "]:5353"), 1) << a.err();
              EXPECT_EQ(b.err().find("Detected bad IP"), std::string::npos) << b.err();
              EXPECT_EQ(b.err().find(kPassword), std::string::npos);
              EXPECT_EQ(a.err().find(kPassword), std::string::npos);
              lapi->Stop();
            }),
            "");
}

// Sends one datagram to A from each of the peer's outage addresses.
void SendFromOutageSources(const Lan& lan) {
  ASSERT_TRUE(InNamedNetns(lan.ns("peer"), [&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ASSERT_EQ(inet_pton(AF_INET, kA.c_str(), &to.sin_addr), 1);
    for (int i = 1; i <= kOutageSources; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(fd);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, OutageSource(i).c_str(), &from.sin_addr), 1);
      ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << OutageSource(i);
      ASSERT_EQ(::sendto(fd.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    }
  }));
}

TEST_F(CrowdsecFleetE2E, AlertsDetectedWhileTheLocalApiIsDownArriveOnceEachWhenItIsBack) {
  ASSERT_EQ(
      InFreshNetns([&] {
        Lan lan("dzo", kLapi + "/16", {{"a", kA + "/16"}, {"peer", kPeer + "/16"}});
        ASSERT_NO_FATAL_FAILURE(StartLapi(lan));
        std::string batch;
        for (int i = 1; i <= kOutageSources; ++i) batch += "addr add " + OutageSource(i) + "/16 dev veth0\n";
        WriteFile(dir + "/addresses", batch);
        ASSERT_EQ(Quiet("ip -n " + lan.ns("peer") + " -batch " + dir + "/addresses"), 0);
        ASSERT_NO_FATAL_FAILURE(Configure(rootA, "198.18.1.0/24\n", lapi->AddBouncer("member-a")));
        ASSERT_NO_FATAL_FAILURE(PushFrom(rootA));
        ChildProcess a(rootA.at("/daemon"), lan.In("a", Under(rootA, Executable({"-trace"}))));
        ASSERT_NO_FATAL_FAILURE(Started(lan, "a", a));

        // The local API goes away for a minute; A detects and blocks meanwhile.
        lapi->Stop();
        const Clock::time_point down = Clock::now();
        ASSERT_NO_FATAL_FAILURE(SendFromOutageSources(lan));
        EXPECT_TRUE(WaitUntil(
            [&] {
              for (int i = 1; i <= kOutageSources; ++i) {
                if (!InSet(lan, "a", OutageSource(i))) return false;
              }
              return true;
            },
            30s))
            << a.err();
        EXPECT_TRUE(a.WaitForErr("CrowdSec alert push failing", 30s)) << a.err();
        std::this_thread::sleep_until(down + 60s);
        ASSERT_EQ(lapi->Start(), "");
        const Clock::time_point up = Clock::now();

        // Every alert arrives once the local API is back (the pusher's retry is at most a
        // minute apart), none twice.
        auto arrived = [&] {
          int n = 0;
          for (const auto& [key, count] : Alerts(*lapi)) {
            if (key.first.starts_with("198.18.1.")) n += count;
          }
          return n;
        };
        EXPECT_TRUE(WaitUntil([&] { return arrived() >= kOutageSources; }, 120s)) << arrived() << Logs(a);
        std::printf("%d alerts arrived %lld s after the local API came back\n", arrived(),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - up).count()));
        EXPECT_TRUE(a.WaitForErr("CrowdSec local API takes alerts again", 10s)) << a.err();
        std::this_thread::sleep_for(3 * kPoll);
        std::map<std::pair<std::string, std::string>, int> alerts = Alerts(*lapi);
        // Nothing else was sent: one key per source.
        EXPECT_EQ(alerts.size(), static_cast<size_t>(kOutageSources)) << lapi->Cscli({"alerts", "list"}).out;
        std::string notOnce;
        for (int i = 1; i <= kOutageSources; ++i) {
          if (const int n = alerts[{OutageSource(i), kScenario}]; n != 1) {
            notOnce += fmt::format(" {} ({} alerts)", OutageSource(i), n);
          }
        }
        EXPECT_EQ(notOnce, "");

        ::kill(a.pid(), SIGTERM);
        EXPECT_EQ(a.Wait(), 0) << a.err();
        EXPECT_EQ(Count(a.err(), "CrowdSec alert push failing"), 1) << a.err();
        EXPECT_EQ(Count(a.err(), "CrowdSec local API takes alerts again"), 1) << a.err();
        lapi->Stop();
      }),
      "");
}

}  // namespace
}  // namespace dz::testing
