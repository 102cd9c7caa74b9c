// The DNS loop (many questions at once, the per-resolver window, lost questions, resolver
// and zone health) and the check built on it: what each address costs at the resolvers,
// the verdict it gets and the lines it leaves.
#include "engine/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.Poll(20ms);
  }
  return true;
}

void PollFor(dns::Loop& loop, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) loop.Poll(10ms);
}

// The A addresses of an answer, in answer order.
std::string AddressesOf(const dns::Answer& answer) {
  std::string out;
  for (const dns::Record& record : answer.answers) {
    if (record.type == dns::kA) out += (out.empty() ? "" : ",") + record.data;
  }
  return out;
}

// Lines of the level whose message starts with `prefix`.
int CountLines(const std::string& text, std::string_view level, std::string_view prefix) {
  int count = 0;
  for (const testing::LogLine& line : testing::LogLines(text))
    count += line.level == level && line.message.starts_with(prefix);
  return count;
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

TEST_F(DnsLoopTest, ManyQuestionsEachGetTheirOwnAnswerWithinTheWindow) {
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    server_.Set(fmt::format("host{}.test", i),
                {Behaviour::Answer, {fmt::format("10.0.{}.{}", i / 256, i % 256)}});
  }
  dns::Loop loop(*engine_);
  std::vector<std::optional<std::string>> got(kCount);
  for (int i = 0; i < kCount; ++i) {
    loop.Ask(FakeDnsServer::kAddress, "", fmt::format("host{}.test", i), dns::kA, 5s,
             [&got, i](auto answer) { got[i] = answer ? AddressesOf(*answer) : answer.error().text; });
  }
  // The first window leaves at once, the others wait for room.
  EXPECT_EQ(loop.InFlight(), 64u);
  EXPECT_EQ(loop.Waiting(), static_cast<size_t>(kCount - 64));
  bool withinWindow = true;
  ASSERT_TRUE(PollUntil(loop, [&] {
    withinWindow =
        withinWindow && static_cast<double>(loop.InFlight()) <= loop.Window(FakeDnsServer::kAddress);
    return loop.InFlight() == 0 && loop.Waiting() == 0;
  }));
  EXPECT_TRUE(withinWindow);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(got[i].has_value()) << i;
    EXPECT_EQ(*got[i], fmt::format("10.0.{}.{}", i / 256, i % 256));
  }
  // Counted in this loop's engine, in all and by resolver, once each.
  EXPECT_EQ(engine_->counters.dnsRequests.load(), kCount);
  EXPECT_EQ(engine_->metrics.dnsRequests.With(FakeDnsServer::kAddress).Value(), kCount);
  EXPECT_EQ(server_.queries(), kCount);
  EXPECT_GT(loop.Window(FakeDnsServer::kAddress), 64);
}

TEST_F(DnsLoopTest, TheResolverNeverHasMoreQuestionsThanTheWindowAndItGrowsWithAnswers) {
  // Answers are kept back at the fake until released: what it holds is what is in flight.
  constexpr int kCount = 12;
  for (int i = 0; i < kCount; ++i)
    server_.Set(fmt::format("held{}.test", i), {Behaviour::Held, {"10.9.9.9"}});
  dns::Loop loop(*engine_, {.initialWindow = 2, .minWindow = 2, .maxWindow = 6});
  int answered = 0;
  for (int i = 0; i < kCount; ++i) {
    loop.Ask(FakeDnsServer::kAddress, "", fmt::format("held{}.test", i), dns::kA, 10s,
             [&answered](auto answer) { answered += answer.ok(); });
  }
  struct Stage {
    int atTheFake;  // questions received by the fake in all
    double window;  // after the answers of the stages before
  };
  // Slow start: one more per answer, up to the maximum.
  const Stage stages[] = {{2, 2}, {6, 4}, {12, 6}};
  for (const Stage& stage : stages) {
    ASSERT_TRUE(PollUntil(loop, [&] { return server_.queries() >= stage.atTheFake; })) << stage.atTheFake;
    PollFor(loop, 100ms);  // nothing more leaves while nothing is answered
    EXPECT_EQ(server_.queries(), stage.atTheFake);
    EXPECT_EQ(server_.held(), static_cast<int>(loop.InFlight()));
    EXPECT_EQ(loop.Window(FakeDnsServer::kAddress), stage.window);
    EXPECT_EQ(loop.Waiting(), static_cast<size_t>(kCount - stage.atTheFake));
    server_.ReleaseHeld();
  }
  ASSERT_TRUE(PollUntil(loop, [&] { return answered == kCount; }));
  EXPECT_EQ(loop.Window(FakeDnsServer::kAddress), 6);
  EXPECT_EQ(engine_->counters.dnsRequests.load(), kCount);
}

TEST_F(DnsLoopTest, LostQuestionIsAskedAgainCountedOnceAndHalvesTheWindowOnce) {
  // Every third question's first send is dropped; the ones after it are answered.
  constexpr int kCount = 12;
  std::set<int> dropped;
  for (int i = 0; i < kCount; ++i) {
    const bool drop = i % 3 == 0;
    if (drop) dropped.insert(i);
    server_.Set(fmt::format("{}.bl.test", i),
                {drop ? Behaviour::DropFirst : Behaviour::Answer, {fmt::format("127.0.1.{}", i)}});
  }
  dns::Loop loop(*engine_);
  std::vector<std::optional<std::string>> got(kCount);
  for (int i = 0; i < kCount; ++i) {
    loop.Ask(FakeDnsServer::kAddress, "bl.test", fmt::format("{}.bl.test", i), dns::kA, 5s,
             [&got, i](auto answer) { got[i] = answer ? AddressesOf(*answer) : answer.error().text; });
  }
  ASSERT_TRUE(PollUntil(loop, [&] { return loop.InFlight() == 0; }));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(got[i].has_value()) << i;
    EXPECT_EQ(*got[i], fmt::format("127.0.1.{}", i)) << i;
    EXPECT_EQ(server_.queries(fmt::format("{}.bl.test", i)), dropped.contains(i) ? 2 : 1) << i;
  }
  EXPECT_EQ(engine_->counters.dnsRequests.load(), kCount);
  EXPECT_EQ(engine_->metrics.dnsLost.With(FakeDnsServer::kAddress).Value(),
            static_cast<int64_t>(dropped.size()));
  EXPECT_EQ(engine_->metrics.dnsTimeouts.With(FakeDnsServer::kAddress).Value(), 0);
  // The losses were one episode: the window, grown by the answers, was halved once.
  const double window = loop.Window(FakeDnsServer::kAddress);
  EXPECT_LT(window, 64);
  EXPECT_GT(window, 32);
}

TEST_F(DnsLoopTest, SpoofedAndForeignAnswersAreIgnoredOrFailTheExchange) {
  server_.Set("spoof.test", {Behaviour::WrongIdFirst, {"10.1.1.1"}});
  server_.Set("other.test", {Behaviour::WrongQuestion, {"10.1.1.1"}});
  server_.Set("trunc.test", {Behaviour::TruncatedFlag, {"10.1.1.1"}});
  dns::Loop loop(*engine_);
  std::map<std::string, std::string> got;
  for (std::string name : {"spoof.test", "other.test", "trunc.test"}) {
    loop.Ask(FakeDnsServer::kAddress, "", name, dns::kA, 500ms,
             [&got, name](auto answer) { got[name] = answer ? AddressesOf(*answer) : answer.error().text; });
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
      loop.Ask(FakeDnsServer::kAddress, "", "a.test", dns::kA, 100ms,
               [&kinds](auto answer) { kinds.push_back(answer ? ErrorKind::Other : answer.error().kind); });
    }
  };
  // Five at once: the third time-out marks it down and ends the two others at once.
  ask(5);
  ASSERT_TRUE(PollUntil(loop, [&] { return kinds.size() == 5; }));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ErrorKind::Timeout), 3);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ErrorKind::Unavailable), 2);
  const int asked = server_.queries();
  // Down: not asked at all.
  kinds.clear();
  ask(3);
  ASSERT_TRUE(PollUntil(loop, [&] { return kinds.size() == 3; }));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ErrorKind::Unavailable), 3);
  EXPECT_EQ(server_.queries(), asked);
  EXPECT_EQ(engine_->counters.dnsRequests.load(), asked);  // a skipped question is not sent
  EXPECT_EQ(engine_->metrics.dnsSkipped.With(FakeDnsServer::kAddress).Value(), 5);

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

TEST_F(DnsLoopTest, RefusingResolverIsSkippedForItsTimeWhenItsLineSaysSo) {
  // Nothing listens there: every question is refused at once.
  constexpr const char* kRefusing = "127.53.0.254";
  dns::Loop loop(*engine_, {.timeoutsInARow = 3, .downFor = 10s});
  auto ask = [&] {
    std::optional<ErrorKind> kind;
    loop.Ask(kRefusing, "", "a.test", dns::kA, 2s,
             [&kind](auto answer) { kind = answer ? ErrorKind::Other : answer.error().kind; });
    EXPECT_TRUE(PollUntil(loop, [&] { return kind.has_value(); }));
    return kind.value_or(ErrorKind::Other);
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(), ErrorKind::Io) << i;
  const int downLines = testing::CountLogLines(
      ServiceLog(), "warn", "DNS resolver 127.53.0.254 stopped answering: skipped for 10s");
  ASSERT_LE(downLines, 1) << ServiceLog();
  // Said to be down for ten seconds, it is not asked in that time; else it is asked.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(), downLines == 1 ? ErrorKind::Unavailable : ErrorKind::Io) << i;
  EXPECT_EQ(engine_->counters.dnsRequests.load(), downLines == 1 ? 3 : 6);
}

// The check against the fake resolver, two zones in table order: bl.test, then zz.test.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(sources::CreateDB().ok());
    dz::app::LoadSettings(*rt_);
    std::filesystem::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs(*settings().Current()));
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
  static AddressRecord Record(const std::string& ip, const std::string& hostname = "") {
    AddressRecord r;
    r.IPStr = ip;
    r.Hostname = hostname;
    return r;
  }
  // Checks each record on one loop, all at once; the decided records in the same order.
  std::vector<AddressRecord> CheckAllOn(dns::Loop& loop, const std::vector<AddressRecord>& records) {
    std::vector<std::optional<AddressRecord>> out(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      StartCheck(*engine_, loop, 443, records[i],
                 [&out, i](AddressRecord decided) { out[i] = std::move(decided); });
    }
    EXPECT_TRUE(PollUntil(loop, [&] {
      return std::all_of(out.begin(), out.end(), [](const auto& o) { return o.has_value(); });
    }));
    std::vector<AddressRecord> decided;
    for (auto& o : out) decided.push_back(o.value_or(AddressRecord{}));
    return decided;
  }
  std::string ServiceLog() const {
    return testing::ReadFile(root_.at("/var/log/dizidodurozava-service.log"));
  }
  settings::Store& settings() { return rt_->settings(); }
  std::string At(std::string_view name) const {
    return fmt::format("{} {}", dns::ServerAddress(FakeDnsServer::kAddress), name);
  }

  testing::PrivateRoot root_;
  FakeDnsServer server_;
  testing::ScopedDnsPort port_{server_.port()};
  std::unique_ptr<app::Runtime> rt_ = testing::MakeRuntime();
  Engine* engine_ = rt_ ? &rt_->engine() : nullptr;
};

// What each kind of address costs at the resolvers, in the check's order: the reverse
// name first (every resolver until one names it), then the source cache, then the zones
// in table order (every resolver each) until one lists it.
TEST_F(CheckTest, EachAddressCostsTheQuestionsOfTheCheckOrder) {
  // A second resolver at another address that never answers.
  FakeDnsServer silent(FakeDnsServer::kSecondAddress, server_.port());
  silent.SetUnder("", {Behaviour::Silent});
  ASSERT_TRUE(sources::AddWhiteDomain("example.net").ok());
  ASSERT_TRUE(sources::LoadWhiteDomains(*engine_).ok());
  engine_->whitelist.Set("100.20.0.0/16", "GOOD");
  List("203.0.113.5", {9, "Source", ""});
  List("198.51.100.0/24", {7, "Source", "cat"});
  // Whitelisted by its host name although listed: the name wins.
  List("203.0.113.20", {3, "Source", ""});
  server_.Set("20.113.0.203.in-addr.arpa", {Behaviour::Answer, {"mx.example.net."}});
  server_.Set("21.113.0.203.in-addr.arpa", {Behaviour::Answer, {"mx2.example.net."}});
  server_.Set("6.113.0.203.in-addr.arpa", {Behaviour::Answer, {"host.example.org."}});
  for (const char* listedFirst : {"6.113.0.203.bl.test", "5.113.0.203.bl.test", "7.100.51.198.bl.test"}) {
    server_.Set(listedFirst, {Behaviour::Answer, {"127.0.0.2"}});
  }
  server_.Set("7.113.0.203.zz.test", {Behaviour::Answer, {"127.0.0.4"}});
  server_.Set("10.113.0.203.zz.test", {Behaviour::Answer, {"127.0.0.4"}});
  server_.Set("8.113.0.203.bl.test", {Behaviour::Answer, {"127.0.0.9"}});  // not the expected answer

  const std::string ptr = "in-addr.arpa";
  struct Case {
    std::string what;
    AddressRecord in;
    ResolverList resolvers;
    // The decided record's fields.
    std::string verdict;
    CacheRecords hit;
    std::string dnsResults, rblServer, hostname;
    // Questions at the answering fake, by name (reverse name, then each zone), and at the silent one.
    int ptrAsked, blAsked, zzAsked, silentAsked;
  };
  const ResolverList one = {FakeDnsServer::kAddress};
  const ResolverList firstSilent = {FakeDnsServer::kSecondAddress, FakeDnsServer::kAddress};
  AddressRecord hot = Record("203.0.113.6", "host.example.org");
  hot.CachesResult = "BAD";
  hot.DNSResults = "BAD";
  hot.RBLServer = "bl.test";
  hot.Hit = {0, "RBL", ""};
  AddressRecord hotUnknown = Record("203.0.113.8", "Unknown");
  hotUnknown.CachesResult = "UNKNOWN";
  AddressRecord decidedBefore = Record("203.0.113.7", "known.name");
  decidedBefore.DNSResults = "GOOD";
  const Case cases[] = {
      {"white-domain host",
       Record("203.0.113.20"),
       one,
       "WHITE",
       {0, "whitelist-domain", "whitelist"},
       "",
       "",
       "mx.example.net",
       1,
       0,
       0,
       0},
      {"listed by the first zone",
       Record("203.0.113.6"),
       one,
       "BAD",
       {0, "RBL", ""},
       "BAD",
       "bl.test",
       "host.example.org",
       1,
       1,
       0,
       0},
      {"listed by the second zone",
       Record("203.0.113.7"),
       one,
       "BAD",
       {0, "RBL", ""},
       "BAD",
       "zz.test",
       "Unknown",
       1,
       1,
       1,
       0},
      {"unlisted", Record("203.0.113.8"), one, "UNKNOWN", {}, "", "", "Unknown", 1, 1, 1, 0},
      {"listed in a source file",
       Record("203.0.113.5"),
       one,
       "BAD",
       {9, "Source", ""},
       "",
       "",
       "Unknown",
       1,
       0,
       0,
       0},
      {"listed in a source file by network",
       Record("198.51.100.7"),
       one,
       "BAD",
       {7, "Source", "cat"},
       "",
       "",
       "Unknown",
       1,
       0,
       0,
       0},
      {"hot cache verdict",
       hot,
       one,
       "BAD",
       {0, "RBL", ""},
       "BAD",
       "bl.test",
       "host.example.org",
       0,
       0,
       0,
       0},
      {"hot cache UNKNOWN", hotUnknown, one, "UNKNOWN", {}, "", "", "Unknown", 0, 0, 0, 0},
      {"every resolver silent",
       Record("203.0.113.9"),
       {FakeDnsServer::kSecondAddress},
       "UNKNOWN",
       {},
       "",
       "",
       "Unknown",
       0,
       0,
       0,
       3},
      {"private network",
       Record("192.168.1.10"),
       one,
       "WHITE",
       {0, "LocalNet", "Local"},
       "",
       "",
       "",
       0,
       0,
       0,
       0},
      {"whitelisted network",
       Record("100.20.30.40"),
       one,
       "WHITE",
       {0, "whitelist-ip", "whitelist"},
       "",
       "",
       "",
       0,
       0,
       0,
       0},
      {"named white domain",
       Record("203.0.113.21", "a.example.net"),
       one,
       "WHITE",
       {0, "whitelist-domain", "whitelist"},
       "",
       "",
       "a.example.net",
       0,
       0,
       0,
       0},
      {"blocklists decided before", decidedBefore, one, "UNKNOWN", {}, "GOOD", "", "known.name", 0, 0, 0, 0},
      {"first resolver silent, white domain",
       Record("203.0.113.21"),
       firstSilent,
       "WHITE",
       {0, "whitelist-domain", "whitelist"},
       "",
       "",
       "mx2.example.net",
       1,
       0,
       0,
       1},
      {"first resolver silent, listed by the second zone",
       Record("203.0.113.10"),
       firstSilent,
       "BAD",
       {0, "RBL", ""},
       "BAD",
       "zz.test",
       "Unknown",
       1,
       1,
       1,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseResolvers(c.resolvers);
    const std::string reversed = ReverseIP(c.in.IPStr);
    const int64_t requestsBefore = engine_->counters.dnsRequests.load();
    const int askedBefore = server_.queries(), silentBefore = silent.queries();
    const int ptrBefore = server_.queries(reversed + "." + ptr);
    const int blBefore = server_.queries(reversed + ".bl.test"),
              zzBefore = server_.queries(reversed + ".zz.test");

    const AddressRecord out = CheckIPFromCaches(*engine_, 443, c.in);

    AddressRecord expected = c.in;
    expected.DstPort = 443;
    expected.CachesResult = c.verdict;
    expected.Hit = c.hit;
    expected.DNSResults = c.dnsResults;
    expected.RBLServer = c.rblServer;
    expected.Hostname = c.hostname;
    EXPECT_EQ(out, expected) << AddressRecordJson(out);
    const int asked = c.ptrAsked + c.blAsked + c.zzAsked;
    EXPECT_EQ(server_.queries(reversed + "." + ptr) - ptrBefore, c.ptrAsked);
    EXPECT_EQ(server_.queries(reversed + ".bl.test") - blBefore, c.blAsked);
    EXPECT_EQ(server_.queries(reversed + ".zz.test") - zzBefore, c.zzAsked);
    EXPECT_EQ(server_.queries() - askedBefore, asked);
    EXPECT_EQ(silent.queries() - silentBefore, c.silentAsked);
    EXPECT_EQ(engine_->counters.dnsRequests.load() - requestsBefore, asked + c.silentAsked);
  }
}

TEST_F(CheckTest, DebugAndTraceLinesComeInTheCheckOrder) {
  server_.Set("7.113.0.203.zz.test", {Behaviour::Answer, {"127.0.0.4"}});
  const bool debug = log::DebugOn();
  log::SetDebug(true);
  engine_->trace.Start();
  ::testing::internal::CaptureStdout();
  const AddressRecord out = CheckIPFromCaches(*engine_, 443, Record("203.0.113.7"));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const auto trace = engine_->trace.Lines("203.0.113.7");
  engine_->trace.Stop();
  log::SetDebug(debug);
  EXPECT_EQ(out.RBLServer, "zz.test");

  const std::string server = dns::ServerAddress(FakeDnsServer::kAddress);
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {"debug", "RBL: CheckRBLs() Checking: 203.0.113.7 (7.113.0.203)"},
      {"debug", "Checking: RBL Service bl.test, query:7.113.0.203 Expected 127.0.0.2"},
      {"debug", "QueryRBL(): Number Of DNS servers:1"},
      {"debug", "QueryRBL(): Query=7.113.0.203.bl.test, Server=[127.53.0.1], expected=[127.0.0.2]"},
      {"warn", "DNS Response Error(3): from " + server + " NXDOMAIN (3)"},
      {"debug", "Query=7.113.0.203.bl.test, response=[], expected=[127.0.0.2]"},
      {"debug", "Checking: RBL Service zz.test, query:7.113.0.203 Expected 127.0.0.4"},
      {"debug", "QueryRBL(): Number Of DNS servers:1"},
      {"debug", "QueryRBL(): Query=7.113.0.203.zz.test, Server=[127.53.0.1], expected=[127.0.0.4]"},
      {"debug", "Query=7.113.0.203.zz.test, response=[127.0.0.4], expected=[127.0.0.4]"},
  };
  std::vector<std::pair<std::string, std::string>> blocklistLines;
  for (const testing::LogLine& line : testing::LogLines(ServiceLog())) {
    if (line.message.find("7.113.0.203") != std::string::npos ||
        line.message.starts_with("QueryRBL(): Number") || line.message.starts_with("DNS Response Error")) {
      blocklistLines.emplace_back(line.level, line.message);
    }
  }
  EXPECT_EQ(blocklistLines, wanted) << ServiceLog();
  EXPECT_EQ(printed, "Performing DNS Query to Domain 7.113.0.203.bl.test Against Server " + server +
                         " Type APerforming DNS Query to Domain 7.113.0.203.zz.test Against Server " +
                         server + " Type A");

  // The reverse name is known before the source cache is looked at.
  auto at = [&trace](std::string_view prefix) {
    return std::find_if(trace.begin(), trace.end(),
                        [prefix](const std::string& l) { return l.starts_with(prefix); }) -
           trace.begin();
  };
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace[0], "cachemgr/CheckIPFromCaches: mem.CachesResult=");
  const auto named = at("cachemgr/CheckIPFromCaches: IpLookup == 203.0.113.7=Unknown");
  const auto looked = at("cachemgr/CheckInCache(203.0.113.7)[Unknown]");
  const auto found = at("cachemgr/CheckIPFromCaches: CheckInCache == ");
  EXPECT_LT(named, looked);
  EXPECT_LT(looked, found);
  EXPECT_LT(found, static_cast<std::ptrdiff_t>(trace.size()));
}

TEST_F(CheckTest, ChecksSharingOneLoopDecideAsChecksAlone) {
  ASSERT_TRUE(sources::AddWhiteDomain("example.net").ok());
  ASSERT_TRUE(sources::LoadWhiteDomains(*engine_).ok());
  List("203.0.113.5", {9, "Source", ""});
  server_.Set("20.113.0.203.in-addr.arpa", {Behaviour::Answer, {"mx.example.net."}});
  server_.Set("7.113.0.203.in-addr.arpa", {Behaviour::Answer, {"host.example.org."}});
  server_.Set("6.113.0.203.bl.test", {Behaviour::Answer, {"127.0.0.2"}});
  server_.Set("7.113.0.203.zz.test", {Behaviour::Answer, {"127.0.0.4"}});
  std::vector<AddressRecord> records;
  for (const char* ip : {"203.0.113.20", "203.0.113.6", "203.0.113.7", "203.0.113.8", "203.0.113.5",
                         "192.168.1.10", "203.0.113.11"}) {
    records.push_back(Record(ip));
  }
  records.push_back(Record("203.0.113.12", "named.example.org"));
  const int64_t before = engine_->counters.dnsRequests.load();
  std::vector<AddressRecord> alone;
  for (const AddressRecord& r : records) alone.push_back(CheckIPFromCaches(*engine_, 443, r));
  const int64_t afterAlone = engine_->counters.dnsRequests.load();

  dns::Loop loop(*engine_);
  const std::vector<AddressRecord> together = CheckAllOn(loop, records);
  ASSERT_EQ(together.size(), alone.size());
  for (size_t i = 0; i < alone.size(); ++i) {
    EXPECT_EQ(together[i], alone[i]) << AddressRecordJson(together[i]) << "\n" << AddressRecordJson(alone[i]);
  }
  EXPECT_EQ(engine_->counters.dnsRequests.load() - afterAlone, afterAlone - before);
}

TEST_F(CheckTest, AnyOfSeveralARecordsListsInEitherOrder) {
  UseZones({{"bl.test", "127.0.0.2"}});
  struct Case {
    std::vector<std::string> records;
    std::string verdict;
  };
  const Case cases[] = {
      {{"127.0.0.4", "127.0.0.2"}, "BAD"},
      {{"127.0.0.2", "127.0.0.4"}, "BAD"},
      {{"127.0.0.4", "127.0.0.9"}, "UNKNOWN"},
  };
  for (const Case& c : cases) {
    server_.Set("7.113.0.203.bl.test", {Behaviour::Answer, c.records});
    const AddressRecord out = CheckIPFromCaches(*engine_, 443, Record("203.0.113.7", "known.name"));
    EXPECT_EQ(out.CachesResult, c.verdict) << c.records[0];
    EXPECT_EQ(out.RBLServer, c.verdict == "BAD" ? "bl.test" : "") << c.records[0];
  }
}

TEST_F(CheckTest, LostBlocklistQuestionIsAskedAgainAndStillLists) {
  settings().Update([](settings::Config& c) { c.DizidoDUrozavaDNSTimeOut = 3; });
  UseZones({{"bl.test", "127.0.0.2"}});
  // The named address asks the zone at once and loses its question; the other asks its
  // name first, then the zone, which answers it: so the first was lost, not slow.
  server_.Set("7.113.0.203.bl.test", {Behaviour::DropFirst, {"127.0.0.2"}});
  dns::Loop loop(*engine_);
  const auto out = CheckAllOn(loop, {Record("203.0.113.7", "known.name"), Record("203.0.113.8")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].CachesResult, "BAD");
  EXPECT_EQ(out[0].RBLServer, "bl.test");
  EXPECT_EQ(out[1].CachesResult, "UNKNOWN");
  EXPECT_EQ(server_.queries("7.113.0.203.bl.test"), 2);
  EXPECT_EQ(engine_->counters.dnsRequests.load(), 3);  // the repeat is not another question
  EXPECT_EQ(engine_->metrics.dnsLost.With(FakeDnsServer::kAddress).Value(), 1);
  EXPECT_EQ(CountLines(ServiceLog(), "warn", "DNS Response Error: Timeout:"), 0) << ServiceLog();
}

TEST_F(CheckTest, DeadZoneIsSkippedAloneAndComesBack) {
  UseZones({{"dead.test", "127.0.0.2"}, {"live.test", "127.0.0.2"}});
  server_.SetUnder("dead.test", {Behaviour::Silent});
  // live.test lists the even addresses.
  for (int i = 0; i < 40; i += 2)
    server_.Set(fmt::format("{}.2.0.192.live.test", i), {Behaviour::Answer, {"127.0.0.2"}});
  dns::Loop loop(*engine_, {.timeoutsInARow = 3, .downFor = 300ms});
  std::map<int, AddressRecord> decided;
  auto start = [&](int i) {
    StartCheck(*engine_, loop, 443, Record(fmt::format("192.0.2.{}", i)),
               [&decided, i](AddressRecord r) { decided[i] = std::move(r); });
  };
  metrics::Gauge& zoneDown = engine_->metrics.zoneDown.With("dead.test");
  // Addresses one after the other: each one's reverse name is answered while the dead
  // zone's questions of those before it are out, so the resolver is plainly answering.
  int next = 1;
  while (zoneDown.Value() == 0 && next < 30) {
    start(next++);
    PollFor(loop, 100ms);
  }
  ASSERT_EQ(zoneDown.Value(), 1);
  // While it is down, the zone is not asked and the live zone still is.
  const int down = next;
  for (; next < down + 4; ++next) start(next);
  ASSERT_TRUE(PollUntil(loop, [&] { return static_cast<int>(decided.size()) == next - 1; }));
  for (int i = down; i < next; ++i)
    EXPECT_EQ(server_.queries(fmt::format("{}.2.0.192.dead.test", i)), 0) << i;
  for (const auto& [i, r] : decided) {
    EXPECT_EQ(r.CachesResult, i % 2 == 0 ? "BAD" : "UNKNOWN") << i;
    EXPECT_EQ(r.RBLServer, i % 2 == 0 ? "live.test" : "") << i;
  }
  const std::string log = ServiceLog();
  // Three time-outs decided it, each logged; the questions ended with it are not.
  EXPECT_EQ(CountLines(log, "warn", "DNS Response Error: Timeout:"), 3) << log;
  EXPECT_EQ(engine_->metrics.zoneSkipped.With("dead.test").Value(), next - 1 - 3);
  EXPECT_EQ(
      testing::CountLogLines(log, "warn", "DNS blocklist zone dead.test stopped answering: skipped for 0s"),
      1)
      << log;
  EXPECT_EQ(CountLines(log, "warn", "DNS resolver "), 0) << log;
  EXPECT_EQ(engine_->metrics.dnsSkipped.With(FakeDnsServer::kAddress).Value(), 0);

  // Its time up, one question probes it; it answers and the zone is asked again.
  server_.SetUnder("dead.test", {Behaviour::Answer, {}, 3});
  std::this_thread::sleep_for(350ms);
  start(100);
  ASSERT_TRUE(PollUntil(loop, [&] { return decided.contains(100); }));
  start(101);
  ASSERT_TRUE(PollUntil(loop, [&] { return decided.contains(101); }));
  EXPECT_EQ(decided[100].CachesResult, "UNKNOWN");
  EXPECT_EQ(server_.queries("100.2.0.192.dead.test"), 1);
  EXPECT_EQ(server_.queries("101.2.0.192.dead.test"), 1);
  EXPECT_EQ(zoneDown.Value(), 0);
  EXPECT_EQ(testing::CountLogLines(ServiceLog(), "info", "DNS blocklist zone dead.test answers again"), 1)
      << ServiceLog();
}

TEST_F(CheckTest, SilentResolverIsMarkedDownAndItsQuestionsEndWithoutALineEach) {
  server_.SetUnder("", {Behaviour::Silent});
  dns::Loop loop(*engine_, {.timeoutsInARow = 3, .downFor = 300ms});
  std::vector<AddressRecord> records;
  for (int i = 1; i <= 6; ++i) records.push_back(Record(fmt::format("192.0.2.{}", i), "known.name"));
  const auto out = CheckAllOn(loop, records);
  for (const AddressRecord& r : out) EXPECT_EQ(r.CachesResult, "UNKNOWN") << r.IPStr;
  const std::string log = ServiceLog();
  // Twelve blocklist questions: three time out, the others end with the resolver.
  EXPECT_EQ(CountLines(log, "warn", "DNS Response Error"), 3) << log;
  EXPECT_EQ(engine_->metrics.dnsSkipped.With(FakeDnsServer::kAddress).Value(), 9);
  EXPECT_EQ(testing::CountLogLines(
                log, "warn",
                fmt::format("DNS resolver {} stopped answering: skipped for 0s", FakeDnsServer::kAddress)),
            1)
      << log;
  EXPECT_EQ(CountLines(log, "warn", "DNS blocklist zone"), 0) << log;
  EXPECT_EQ(engine_->counters.dnsRequests.load(), server_.queries());
}

TEST_F(CheckTest, IPv6DecidedByMaskWalkLocalRangesWhitelistAndIPv6Zones) {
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
      {"2001:db8:99::1", "BAD", ""},       // by the zone
      {"fe80::1", "WHITE", "Local"},
      {"fd12:3456::1", "WHITE", "Local"},
      {"::1", "WHITE", "Local"},
      {"2001:db8:cafe:1::1", "WHITE", "whitelist"},
  };
  for (const Case& c : cases) {
    const AddressRecord out = CheckIPFromCaches(*engine_, 443, Record(c.ip, "known.name"));
    EXPECT_EQ(out.CachesResult, c.verdict) << c.ip;
    EXPECT_EQ(out.Hit.Category, c.category) << c.ip;
  }
  EXPECT_EQ(CheckIPFromCaches(*engine_, 443, Record("2001:db8:99::1", "known.name")).RBLServer, "v6.test");
  EXPECT_EQ(server_.queries(nibbles + ".bl.test"), 0);
  EXPECT_EQ(server_.queries(nibbles + ".v6.test"), 2);

  // Switched off, IPv6 is found under its exact text only, as before (the whitelist
  // forgets its memo of addresses found through a network, as a settings load does).
  settings().Update([](settings::Config& c) { c.DizidoDUrozavaIPv6 = 0; });
  engine_->whitelist.Replace();
  engine_->whitelist.Set("2001:db8:cafe::/48", "GOOD");
  for (const char* ip : {"2001:db8:1:2::5", "fe80::1", "2001:db8:cafe:1::1", "2001:db8:99::1"}) {
    EXPECT_EQ(CheckIPFromCaches(*engine_, 443, Record(ip, "known.name")).CachesResult, "UNKNOWN") << ip;
  }
  EXPECT_EQ(server_.queries(nibbles + ".v6.test"), 2);
}

TEST_F(CheckTest, CountryRuleDecidesWhenNothingElseDoes) {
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
  const AddressRecord gb = CheckIPFromCaches(*engine_, 80, Record("81.2.69.160"));  // GB in the test database
  EXPECT_EQ(gb.CachesResult, "BAD");
  EXPECT_EQ(gb.Hit.CacheType, "GEOIP");

  settings().Update([&](settings::Config& c) {
    c.DizidoDUrozavaIPv6 = 1;
    c.BrimtaGeoIPDeny = "JP";
  });
  const AddressRecord jp = CheckIPFromCaches(*engine_, 80, Record("2001:218::1"));  // JP in the test database
  EXPECT_EQ(jp.CachesResult, "BAD");
  EXPECT_EQ(jp.GeoIPCode, "jp");

  // A blocklist that does not list the address leaves the decision to the country rules.
  UseZones({{"bl.test", "127.0.0.2"}});
  settings().Update([&](settings::Config& c) { c.BrimtaGeoIPDeny = "GB"; });
  const AddressRecord afterZones = CheckIPFromCaches(*engine_, 80, Record("81.2.69.160", "known.name"));
  EXPECT_EQ(afterZones.CachesResult, "BAD");
  EXPECT_EQ(afterZones.Hit.CacheType, "GEOIP");
  EXPECT_EQ(server_.queries("160.69.2.81.bl.test"), 1);
}

TEST_F(CheckTest, HostnameLookupAsksOnlyWithoutAName) {
  server_.Set("7.113.0.203.in-addr.arpa", {Behaviour::Answer, {"host.example.org."}});
  dns::Loop loop(*engine_);
  std::optional<AddressRecord> out;
  StartHostnameLookup(*engine_, loop, Record("203.0.113.7"),
                      [&out](AddressRecord named) { out = std::move(named); });
  ASSERT_TRUE(PollUntil(loop, [&] { return out.has_value(); }));
  EXPECT_EQ(out->Hostname, "host.example.org");
  const int asked = server_.queries();

  out.reset();
  StartHostnameLookup(*engine_, loop, Record("203.0.113.7", "given.name"),
                      [&out](AddressRecord named) { out = std::move(named); });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->Hostname, "given.name");
  EXPECT_EQ(server_.queries(), asked);
}

}  // namespace
}  // namespace dz::engine
