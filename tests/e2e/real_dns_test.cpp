// The check of new sources against real resolver software: a stock unbound in front of
// rbldnsd, in a network namespace of the test's own, driven through the daemon's queued
// runtime. A zone whose server is gone must cost the live zones nothing, and a flood of
// new sources must not lose one listed address; the resolver is never reported down.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/reload.h"
#include "app/runtime.h"
#include "detect/detection.h"
#include "engine/engine.h"
#include "engine/rbl.h"
#include "fakes/dns_server.h"
#include "fakes/netns.h"
#include "fakes/real_dns.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kResolver[] = "10.53.0.1";
constexpr char kZoneAddress[] = "10.53.0.2";
constexpr char kListedAnswer[] = "127.0.0.2";

// The n-th new source, from the benchmarking range: public, so every one is asked about.
std::string Source(int n) {
  const int host = n + 1;
  return fmt::format("198.{}.{}.{}", 18 + host / 65536, host / 256 % 256, host % 256);
}

// What the check decided for a set of addresses, from their stored records.
struct Outcome {
  int listedFound = 0;
  std::vector<std::string> listedMissed;  // "address: verdict/zone"
  int unlistedBad = 0;
  int undecided = 0;

  std::string Missed() const {
    std::string out;
    for (size_t i = 0; i < listedMissed.size() && i < 10; ++i) out += " " + listedMissed[i];
    return out;
  }
};

class RealDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = RealDns::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(root_.at("/var/log"));
    // A source list, so that the full load marks the data loaded; none of it is asked about.
    WriteFile(root_.at("/home/brimta/sniffer/sources/12"), "203.0.113.7\n");
  }

  std::string ServiceLog() const { return ReadFile(root_.at("/var/log/dizidodurozava-service.log")); }

  // Runs body in a fresh namespace whose loopback holds the resolver's and the zones'
  // addresses, with the servers `configure` describes running there.
  void InNamespace(const std::function<void(RealDns&)>& configure,
                   const std::function<void(RealDns&)>& body) {
    const std::string failure = InFreshNetns([&] {
      ASSERT_EQ(Quiet("ip link set lo up"), 0);
      ASSERT_EQ(Quiet(fmt::format("ip addr add {}/32 dev lo", kResolver)), 0);
      ASSERT_EQ(Quiet(fmt::format("ip addr add {}/32 dev lo", kZoneAddress)), 0);
      RealDns dns(root_.at("/real-dns"), kResolver, kZoneAddress);
      configure(dns);
      const std::string started = dns.Start();
      ASSERT_EQ(started, "");
      body(dns);
      EXPECT_EQ(dns.Stop(), "");
    });
    ASSERT_EQ(failure, "");
  }

  // The daemon's queued runtime with its default limits, the data loaded, and the check
  // asking unbound about the zones (in table order) with a short time-out.
  std::unique_ptr<app::Runtime> QueuedRuntime(const std::vector<std::string>& zones) {
    std::unique_ptr<app::Runtime> rt = MakeRuntime(app::Runtime::Mode::Queued, app::Runtime::Options{});
    if (!rt) return nullptr;
    const bool ready = log::OpenLogs(*rt->settings().Current()) && sources::CreateDB().ok();
    app::LoadSettings(*rt);
    rt->settings().Update([](settings::Config& c) { c.DizidoDUrozavaDNSTimeOut = 2; });
    if (!ready || !LoadData(*rt).ok() || !rt->engine().data.Loaded()) {
      ADD_FAILURE() << "the runtime's logs, database or data did not load";
      return nullptr;
    }
    engine::RBLZoneTable table;
    for (const std::string& zone : zones) table[zone] = kListedAnswer;
    rt->engine().zones.store(std::make_shared<const engine::RBLZoneTable>(std::move(table)));
    rt->engine().resolvers.store(
        std::make_shared<const engine::ResolverList>(engine::ResolverList{kResolver}));
    return rt;
  }

  // Hands the addresses over as intake does, in blocks of `block` (one lock and one
  // wake-up each), holding a block back while `holdAt` checks are queued or running so
  // that the stage's queue is never overrun.
  static void HandIn(app::Runtime& rt, const std::vector<std::string>& addresses, size_t block,
                     size_t holdAt) {
    detect::CheckStage* stage = rt.detection().Stage();
    ASSERT_NE(stage, nullptr);
    detect::Handoff handoff(rt.detection());
    for (const std::string& address : addresses) {
      handoff.Decision(80, "192.0.2.1", rt.engine().hot.Get(address));
      if (handoff.size() < block) continue;
      while (stage->Active() >= holdAt) std::this_thread::sleep_for(1ms);
      handoff.Flush();
    }
    handoff.Flush();
  }

  // True once every check handed in has ended, false after the deadline.
  static bool Drained(app::Runtime& rt, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (rt.detection().Stage()->Active() > 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Listed: address -> listing zone; every other address is expected decided, not BAD.
  static Outcome Decided(app::Runtime& rt, const std::vector<std::string>& addresses,
                         const std::map<std::string, std::string>& listed) {
    Outcome outcome;
    for (const std::string& address : addresses) {
      const engine::AddressRecord record = rt.engine().hot.Get(address);
      if (record.CachesResult.empty()) ++outcome.undecided;
      const auto zone = listed.find(address);
      if (zone == listed.end()) {
        if (record.CachesResult == engine::words::kBad) ++outcome.unlistedBad;
      } else if (record.CachesResult == engine::words::kBad && record.RBLServer == zone->second) {
        ++outcome.listedFound;
      } else {
        outcome.listedMissed.push_back(
            fmt::format("{}:{}/{}", address, record.CachesResult, record.RBLServer));
      }
    }
    return outcome;
  }

  void ExpectResolverNeverDown() const {
    const std::string log = ServiceLog();
    const size_t down = log.find(fmt::format("DNS resolver {} stopped answering", kResolver));
    if (down == std::string::npos) return;
    ADD_FAILURE() << "the resolver was reported down: " << log.substr(down, log.find('"', down) - down);
  }

  static void Report(const std::string& what, const Outcome& outcome, size_t listed, const RealDns& dns) {
    std::string stats;
    for (const auto& [name, value] : dns.Stats()) stats += fmt::format(" {} {}", name, value);
    std::cout << fmt::format("[ real dns ] {}: {} of {} listed found, {} undecided, {} unlisted BAD;{}\n",
                             what, outcome.listedFound, listed, outcome.undecided, outcome.unlistedBad,
                             stats);
  }

  PrivateRoot root_;
  // The standard port, whatever the environment points the DNS client at.
  ScopedDnsPort port_{53};
};

TEST_F(RealDnsTest, ADeadZoneCostsTheLiveZonesNothing) {
  // The dead zone sits between the two live ones in table order; sources keep coming for
  // longer than its questions take to time out, as they do on a live link.
  const std::string first = "bl-a.test", dead = "bl-b.test", last = "bl-c.test";
  constexpr int kWaves = 6, kPerWave = 100;
  std::vector<std::string> addresses, listedFirst, listedLast;
  std::map<std::string, std::string> listed;
  for (int i = 0; i < kWaves * kPerWave; ++i) {
    addresses.push_back(Source(i));
    if (i % 6 == 0) {
      listedFirst.push_back(Source(i));
      listed[Source(i)] = first;
    } else if (i % 6 == 3) {
      listedLast.push_back(Source(i));
      listed[Source(i)] = last;
    }
  }
  const std::string named = Source(6), unnamed = Source(7);
  InNamespace(
      [&](RealDns& dns) {
        dns.Live(first, listedFirst);
        dns.Dead(dead);
        dns.Live(last, listedLast);
        dns.Name(named, "mail.example.org");
      },
      [&](RealDns& dns) {
        std::unique_ptr<app::Runtime> rt = QueuedRuntime({first, dead, last});
        ASSERT_TRUE(rt);
        const int64_t shed = rt->engine().counters.shedAddresses;
        for (int wave = 0; wave < kWaves; ++wave) {
          if (wave > 0) std::this_thread::sleep_for(1s);
          const auto begin = addresses.begin() + wave * kPerWave;
          ASSERT_NO_FATAL_FAILURE(HandIn(*rt, {begin, begin + kPerWave}, 256, 16384));
        }
        ASSERT_TRUE(Drained(*rt, 40s));
        const Outcome outcome = Decided(*rt, addresses, listed);
        Report("dead zone", outcome, listed.size(), dns);
        EXPECT_EQ(outcome.listedFound, static_cast<int>(listed.size())) << "missed:" << outcome.Missed();
        EXPECT_EQ(outcome.undecided, 0);
        EXPECT_EQ(outcome.unlistedBad, 0);
        EXPECT_EQ(rt->engine().counters.shedAddresses - shed, 0);
        // The reverse names came from the same unbound, which holds one of them.
        EXPECT_EQ(rt->engine().hot.Get(named).Hostname, "mail.example.org");
        EXPECT_EQ(rt->engine().hot.Get(unnamed).Hostname, engine::words::kUnknownHost);
        ExpectResolverNeverDown();
        rt.reset();
      });
}

TEST_F(RealDnsTest, AFloodOfNewSourcesThroughStockUnboundFindsEveryListedOne) {
  // 20,000 new sources handed over as fast as the check stage takes them (never more than
  // half its queue waiting), each asked of four zones; one in a hundred is listed, by one
  // of them.
  const std::vector<std::string> zones = {"bl-a.test", "bl-b.test", "bl-c.test", "bl-d.test"};
  constexpr int kSources = 20000, kEvery = 100;
  constexpr size_t kBlock = 4096, kHoldAt = 8192;
  std::vector<std::string> addresses;
  std::map<std::string, std::vector<std::string>> byZone;
  std::map<std::string, std::string> listed;
  for (int i = 0; i < kSources; ++i) {
    addresses.push_back(Source(i));
    if (i % kEvery != kEvery / 2) continue;
    const std::string& zone = zones[i / kEvery % zones.size()];
    byZone[zone].push_back(Source(i));
    listed[Source(i)] = zone;
  }
  InNamespace(
      [&](RealDns& dns) {
        for (const std::string& zone : zones) dns.Live(zone, byZone[zone]);
      },
      [&](RealDns& dns) {
        std::unique_ptr<app::Runtime> rt = QueuedRuntime(zones);
        ASSERT_TRUE(rt);
        const int64_t shed = rt->engine().counters.shedAddresses;
        ASSERT_NO_FATAL_FAILURE(HandIn(*rt, addresses, kBlock, kHoldAt));
        ASSERT_TRUE(Drained(*rt, 45s));
        const Outcome outcome = Decided(*rt, addresses, listed);
        Report("flood", outcome, listed.size(), dns);
        EXPECT_EQ(outcome.listedFound, static_cast<int>(listed.size())) << "missed:" << outcome.Missed();
        EXPECT_EQ(outcome.undecided, 0);
        EXPECT_EQ(outcome.unlistedBad, 0);
        EXPECT_EQ(rt->engine().counters.shedAddresses - shed, 0);
        ExpectResolverNeverDown();
        rt.reset();
      });
}

// What the load runs rely on: a server that cannot come up is named, within the wait.
TEST_F(RealDnsTest, StartNamesTheServerThatDidNotComeUp) {
  struct Case {
    std::string missingAddress;  // not put on the loopback
    std::string says;
  } cases[] = {
      {kZoneAddress, "rbldnsd did not start"},
      {kResolver, "unbound ended at start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missingAddress);
    const std::string failure = InFreshNetns([&] {
      ASSERT_EQ(Quiet("ip link set lo up"), 0);
      for (const char* address : {kResolver, kZoneAddress}) {
        if (address == c.missingAddress) continue;
        ASSERT_EQ(Quiet(fmt::format("ip addr add {}/32 dev lo", address)), 0);
      }
      const std::string dir = root_.at("/real-dns-" + c.missingAddress);
      RealDns dns(dir, kResolver, kZoneAddress);
      dns.Live("bl.test", {Source(1)});
      const auto begin = Clock::now();
      const std::string said = dns.Start();
      EXPECT_LT(Clock::now() - begin, 15s);
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
      // A failed start leaves nothing running.
      for (const char* server : {"rbldnsd", "unbound"}) {
        const std::string pidFile = dir + "/" + server + ".pid";
        if (!fs::exists(pidFile)) continue;
        EXPECT_NE(Quiet("kill -0 $(cat " + pidFile + ")"), 0) << server;
      }
    });
    ASSERT_EQ(failure, "");
  }
}

}  // namespace
}  // namespace dz::testing
