// The DNS loop (many exchanges at once, resolver health) and the check built on it,
// which must decide every address exactly as the blocking check does.
#include "engine/async_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/reload.h"
#include "app/runtime.h"
#include "base/ipaddr.h"
#include "engine/dns_loop.h"
#include "engine/engine.h"
#include "engine/pipeline.h"
#include "engine/rbl.h"
#include "engine/whitelist_table.h"
#include "fakes/dns_server.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::engine {
namespace {

using dz::testing::FakeDnsServer;
using namespace std::chrono_literals;
using Behaviour = FakeDnsServer::Behaviour;

// Runs the loop until `done` holds or a generous deadline passes.
template <class Pred>
bool PollUntil(dns::Loop& loop, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The condition is tested before the first poll, so a callback that already ran while the
  // question was being started counts without any polling.
  while (!done()) {
    // The deadline is looked at between polls, so a wait can overrun it by the length of one poll.
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.Poll(50ms);
  }
  return true;
}

class DnsLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs(*store_.Current()));
    ASSERT_NE(engine_, nullptr);
  }
  std::string ServiceLog() const {
    return testing::ReadFile(root_.at("/var/log/dizidodurozava-service.log"));
  }
  testing::PrivateRoot root_;
  FakeDnsServer server_;
  testing::ScopedDnsPort port_{server_.port()};
  settings::Store store_{{}};
  std::unique_ptr<Engine> engine_ = testing::MakeEngine(store_);
};

TEST_F(DnsLoopTest, ManyQuestionsInFlightEachGetTheirOwnAnswer) {
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    server_.Set(fmt::format("host{}.test", i),
                {Behaviour::Answer, {fmt::format("10.0.{}.{}", i / 256, i % 256)}});
  }
  dns::Loop loop(*engine_);
  std::vector<std::optional<std::string>> got(kCount);
  for (int i = 0; i < kCount; ++i) {
    loop.Ask(FakeDnsServer::kAddress, fmt::format("host{}.test", i), dns::kA, 5s, [&got, i](auto answer) {
      got[i] = answer ? extractARecords(*answer, fmt::format("host{}.test", i)) : answer.error().text;
    });
  }
  EXPECT_EQ(loop.InFlight(), static_cast<size_t>(kCount));
  // Counted in this loop's engine, in all and by resolver.
  EXPECT_EQ(engine_->counters.dnsRequests.load(), kCount);
  EXPECT_EQ(engine_->metrics.dnsRequests.With(FakeDnsServer::kAddress).Value(), kCount);
  ASSERT_TRUE(PollUntil(loop, [&] { return loop.InFlight() == 0; }));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(got[i].has_value()) << i;
    EXPECT_EQ(*got[i], fmt::format("10.0.{}.{}", i / 256, i % 256));
  }
}

TEST_F(DnsLoopTest, SpoofedAndForeignAnswersAreIgnoredOrFailTheExchange) {
  server_.Set("spoof.test", {Behaviour::WrongIdFirst, {"10.1.1.1"}});
  server_.Set("other.test", {Behaviour::WrongQuestion, {"10.1.1.1"}});
  server_.Set("trunc.test", {Behaviour::TruncatedFlag, {"10.1.1.1"}});
  dns::Loop loop(*engine_);
  std::map<std::string, std::string> got;
  for (std::string name : {"spoof.test", "other.test", "trunc.test"}) {
    loop.Ask(FakeDnsServer::kAddress, name, dns::kA, 500ms, [&got, name](auto answer) {
      got[name] = answer ? extractARecords(*answer, name) : answer.error().text;
    });
  }
  ASSERT_TRUE(PollUntil(loop, [&] { return got.size() == 3; }));
  EXPECT_EQ(got["spoof.test"], "10.1.1.1");
  EXPECT_EQ(got["other.test"], "no answer before the time-out");
  EXPECT_EQ(got["trunc.test"], "truncated answer");
}

TEST_F(DnsLoopTest, SilentResolverIsSkippedThenProbedBackWithOneLineEach) {
  server_.Set("a.test", {Behaviour::Silent});
  dns::Loop loop(*engine_, {.timeoutsInARow = 3, .downFor = 300ms});
  std::vector<ErrorKind> kinds;
  auto ask = [&](int n) {
    for (int i = 0; i < n; ++i) {
      loop.Ask(FakeDnsServer::kAddress, "a.test", dns::kA, 100ms,
               [&kinds](auto answer) { kinds.push_back(answer ? ErrorKind::Other : answer.error().kind); });
    }
  };
  // Five at once: the third time-out marks it down and ends the two others at once.
  ask(5);
  ASSERT_TRUE(PollUntil(loop, [&] { return kinds.size() == 5; }));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ErrorKind::Timeout), 5);
  const int asked = server_.queries();
  // Down: not asked at all.
  kinds.clear();
  ask(3);
  ASSERT_TRUE(PollUntil(loop, [&] { return kinds.size() == 3; }));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ErrorKind::Unavailable), 3);
  EXPECT_EQ(server_.queries(), asked);
  EXPECT_EQ(engine_->counters.dnsRequests.load(), asked);  // a skipped question is not sent

  // Once its time is up one question probes it; it answers and is back.
  server_.Set("a.test", {Behaviour::Answer, {"10.2.2.2"}});
  std::this_thread::sleep_for(350ms);
  kinds.clear();
  ask(2);
  ASSERT_TRUE(PollUntil(loop, [&] { return kinds.size() == 2; }));
  EXPECT_EQ(kinds[0], ErrorKind::Unavailable);  // the second waits out the probe
  EXPECT_EQ(kinds[1], ErrorKind::Other);        // the probe's answer
  kinds.clear();
  ask(2);
  ASSERT_TRUE(PollUntil(loop, [&] { return kinds.size() == 2; }));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ErrorKind::Other), 2);

  const std::string down =
      fmt::format("DNS resolver {} stopped answering: skipped for 0s", FakeDnsServer::kAddress);
  const std::string back = fmt::format("DNS resolver {} answers again", FakeDnsServer::kAddress);
  EXPECT_EQ(testing::CountLogLines(ServiceLog(), "warn", down), 1) << ServiceLog();
  EXPECT_EQ(testing::CountLogLines(ServiceLog(), "info", back), 1) << ServiceLog();
}

// The same input through the blocking check and the loop's check.
class AsyncCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(sources::CreateDB().ok());
    dz::app::LoadSettings(*rt_);
    settings().Update([](settings::Config& c) { c.DizidoDUrozavaDNSTimeOut = 1; });
    UseResolvers({FakeDnsServer::kAddress});
    UseZones({{"bl.test", "127.0.0.2"}, {"zz.test", "127.0.0.4"}});
  }
  void UseResolvers(ResolverList resolvers) {
    engine_->resolvers.store(std::make_shared<const ResolverList>(std::move(resolvers)));
  }
  void UseZones(RBLZoneTable zones) {
    engine_->zones.store(std::make_shared<const RBLZoneTable>(std::move(zones)));
  }
  void List(const std::string& key, const CacheRecords& hit) {
    ASSERT_TRUE(engine_->sources().Append(key, CacheRecordsPack(hit)).ok()) << key;
  }
  AddressRecord CheckOnLoop(int64_t port, AddressRecord record) {
    dns::Loop loop(*engine_);
    std::optional<AddressRecord> out;
    StartCheck(*engine_, loop, port, std::move(record),
               [&out](AddressRecord decided) { out = std::move(decided); });
    EXPECT_TRUE(PollUntil(loop, [&] { return out.has_value(); }));
    return out.value_or(AddressRecord{});
  }
  settings::Store& settings() { return rt_->settings(); }
  testing::PrivateRoot root_;
  FakeDnsServer server_;
  testing::ScopedDnsPort port_{server_.port()};
  std::unique_ptr<app::Runtime> rt_ = testing::MakeRuntime();
  Engine* engine_ = rt_ ? &rt_->engine() : nullptr;
};

TEST_F(AsyncCheckTest, DecidesLikeTheBlockingCheck) {
  List("203.0.113.5", {9, "Source", ""});
  List("198.51.100.0/24", {7, "Source", "cat"});
  engine_->whitelist.Set("100.20.0.0/16", "GOOD");
  ASSERT_TRUE(sources::AddWhiteDomain("example.net").ok());
  ASSERT_TRUE(sources::LoadWhiteDomains(*engine_).ok());
  // Whitelisted by its host name although listed: the name wins.
  List("203.0.113.20", {3, "Source", ""});
  server_.Set("20.113.0.203.in-addr.arpa", {Behaviour::Answer, {"mx.example.net."}});
  // Listed by the second zone only, and named.
  server_.Set("7.113.0.203.zz.test", {Behaviour::Answer, {"127.0.0.4"}});
  server_.Set("7.113.0.203.in-addr.arpa", {Behaviour::Answer, {"host.example.org."}});
  // A zone answering something other than expected lists nothing.
  server_.Set("8.113.0.203.bl.test", {Behaviour::Answer, {"127.0.0.9"}});
  // Nothing answers for this one.
  server_.Set("9.113.0.203.in-addr.arpa", {Behaviour::Silent});
  server_.Set("9.113.0.203.bl.test", {Behaviour::Silent});
  server_.Set("9.113.0.203.zz.test", {Behaviour::Silent});

  struct Case {
    std::string ip;
    std::string hostname;    // already known
    std::string dnsResults;  // already set
    std::string verdict;
  };
  const Case cases[] = {
      {"203.0.113.5", "", "", "BAD"},     // listed by address
      {"198.51.100.7", "", "", "BAD"},    // listed by network
      {"192.168.1.10", "", "", "WHITE"},  // private network
      {"100.20.30.40", "", "", "WHITE"},  // whitelisted network
      {"203.0.113.20", "", "", "WHITE"},  // whitelisted by its PTR domain
      {"203.0.113.21", "a.example.net", "", "WHITE"},
      {"203.0.113.7", "", "", "BAD"},                    // blocklist hit
      {"203.0.113.7", "known.name", "GOOD", "UNKNOWN"},  // blocklists decided before
      {"203.0.113.8", "", "", "UNKNOWN"},
      {"203.0.113.9", "", "", "UNKNOWN"},  // every question unanswered
  };
  for (const Case& c : cases) {
    AddressRecord in;
    in.IPStr = c.ip;
    in.Hostname = c.hostname;
    in.DNSResults = c.dnsResults;
    const AddressRecord blocking = CheckIPFromCaches(*engine_, 443, in);
    const AddressRecord onLoop = CheckOnLoop(443, in);
    EXPECT_EQ(blocking.CachesResult, c.verdict) << c.ip;
    EXPECT_EQ(onLoop, blocking) << c.ip << "\n"
                                << AddressRecordJson(onLoop) << "\n"
                                << AddressRecordJson(blocking);
  }
}

TEST_F(AsyncCheckTest, IPv6DecidedByMaskWalkLocalRangesWhitelistAndIPv6Zones) {
  settings().Update([](settings::Config& c) { c.DizidoDUrozavaIPv6 = 1; });
  UseZones({{"bl.test", "127.0.0.2"}, {"v6.test", RBLZone("127.0.0.2", true)}});
  for (const char* key : {"2001:db8:1:2::/64", "2001:db8:3:400::/56", "2001:db8:5::/48", "2001:db9::/32",
                          "2001:db8:7::7/128", "2001:db8:8::8"}) {
    List(key, {6, "Source", key});
  }
  engine_->whitelist.Set("2001:db8:cafe::/48", "GOOD");
  // Listed by the IPv6 zone only; the IPv4 zone must never be asked about it.
  const std::string nibbles = ReverseIPv6Nibbles("2001:db8:99::1");
  server_.Set(nibbles + ".v6.test", {Behaviour::Answer, {"127.0.0.2"}});
  server_.Set(nibbles + ".bl.test", {Behaviour::Answer, {"127.0.0.2"}});

  struct Case {
    const char* ip;
    const char* verdict;
    const char* category;  // the listed key, the zone, or the local/whitelist category
  };
  const Case cases[] = {
      {"2001:db8:1:2::5", "BAD", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:0:0:0:5", "BAD", "2001:db8:1:2::/64"},  // not canonical as given
      {"2001:db8:3:4ff::1", "BAD", "2001:db8:3:400::/56"},
      {"2001:db8:5:ffff::1", "BAD", "2001:db8:5::/48"},
      {"2001:db9:1::1", "BAD", "2001:db9::/32"},
      {"2001:db8:7::7", "BAD", "2001:db8:7::7/128"},
      {"2001:db8:8::8", "BAD", "2001:db8:8::8"},
      {"2001:db8:1:3::5", "UNKNOWN", ""},  // the next /64
      {"2001:db8:99::1", "BAD", ""},       // by the zone: RBLServer below
      {"fe80::1", "WHITE", "Local"},
      {"fd12:3456::1", "WHITE", "Local"},
      {"::1", "WHITE", "Local"},
      {"2001:db8:cafe:1::1", "WHITE", "whitelist"},
  };
  for (const Case& c : cases) {
    AddressRecord in;
    in.IPStr = c.ip;
    in.Hostname = "known.name";
    const AddressRecord blocking = CheckIPFromCaches(*engine_, 443, in);
    EXPECT_EQ(blocking.CachesResult, c.verdict) << c.ip;
    EXPECT_EQ(blocking.Hit.Category, c.category) << c.ip;
    EXPECT_EQ(CheckOnLoop(443, in), blocking) << c.ip;
  }
  AddressRecord zoneListed;
  zoneListed.IPStr = "2001:db8:99::1";
  zoneListed.Hostname = "known.name";
  EXPECT_EQ(CheckIPFromCaches(*engine_, 443, zoneListed).RBLServer, "v6.test");
  EXPECT_EQ(server_.queries(nibbles + ".bl.test"), 0);
  EXPECT_EQ(server_.queries(nibbles + ".v6.test"), 3);

  // Switched off, IPv6 is found under its exact text only, as before (the whitelist
  // forgets its memo of addresses found through a network, as a settings load does).
  settings().Update([](settings::Config& c) { c.DizidoDUrozavaIPv6 = 0; });
  engine_->whitelist.Replace();
  engine_->whitelist.Set("2001:db8:cafe::/48", "GOOD");
  for (const char* ip : {"2001:db8:1:2::5", "fe80::1", "2001:db8:cafe:1::1", "2001:db8:99::1"}) {
    AddressRecord in;
    in.IPStr = ip;
    in.Hostname = "known.name";
    const AddressRecord blocking = CheckIPFromCaches(*engine_, 443, in);
    EXPECT_EQ(blocking.CachesResult, "UNKNOWN") << ip;
    EXPECT_EQ(CheckOnLoop(443, in), blocking) << ip;
  }
  EXPECT_EQ(server_.queries(nibbles + ".v6.test"), 3);
}

TEST_F(AsyncCheckTest, CountryRuleDecidesLikeTheBlockingCheck) {
  const std::string dbDir = root_.at("/usr/local/share/GeoIP");
  std::filesystem::create_directories(dbDir);
  std::filesystem::copy_file(DZ_TESTDATA "/geoip/GeoIP2-Country-Test.mmdb", dbDir + "/GeoLite2-Country.mmdb");
  settings().Update([&](settings::Config& c) {
    c.DizidoDUrozavaGeoIPEnable = 1;
    c.BrimtaGeoIPDBPath = dbDir;
    c.BrimtaGeoIPAllow = "all";
    c.BrimtaGeoIPDeny = "GB";
  });
  UseZones({});
  AddressRecord in;
  in.IPStr = "81.2.69.160";  // GB in the test database
  const AddressRecord blocking = CheckIPFromCaches(*engine_, 80, in);
  EXPECT_EQ(blocking.CachesResult, "BAD");
  EXPECT_EQ(blocking.Hit.CacheType, "GEOIP");
  EXPECT_EQ(CheckOnLoop(80, in), blocking);

  settings().Update([&](settings::Config& c) {
    c.DizidoDUrozavaIPv6 = 1;
    c.BrimtaGeoIPDeny = "JP";
  });
  in.IPStr = "2001:218::1";  // JP in the test database
  const AddressRecord v6 = CheckIPFromCaches(*engine_, 80, in);
  EXPECT_EQ(v6.CachesResult, "BAD");
  EXPECT_EQ(v6.GeoIPCode, "jp");
  EXPECT_EQ(CheckOnLoop(80, in), v6);
}

TEST_F(AsyncCheckTest, HostnameLookupAsksOnlyWithoutAName) {
  server_.Set("7.113.0.203.in-addr.arpa", {Behaviour::Answer, {"host.example.org."}});
  dns::Loop loop(*engine_);
  std::optional<AddressRecord> out;
  AddressRecord in;
  in.IPStr = "203.0.113.7";
  StartHostnameLookup(*engine_, loop, in, [&out](AddressRecord named) { out = std::move(named); });
  ASSERT_TRUE(PollUntil(loop, [&] { return out.has_value(); }));
  EXPECT_EQ(out->Hostname, "host.example.org");
  const int asked = server_.queries();

  in.Hostname = "given.name";
  out.reset();
  StartHostnameLookup(*engine_, loop, in, [&out](AddressRecord named) { out = std::move(named); });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->Hostname, "given.name");
  EXPECT_EQ(server_.queries(), asked);
}

}  // namespace
}  // namespace dz::engine
