// The engine's DNS side: the resolver file, the zone table, and the blocklist and
// reverse-name questions the check asks, against the fake DNS server.
#include "engine/rbl.h"
#include "app/reload.h"
#include "app/runtime.h"
#include "engine/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "fakes/dns_server.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::engine {
namespace {

using dz::testing::FakeDnsServer;
using Behaviour = FakeDnsServer::Behaviour;

// --- resolver file -------------------------------------------------------------------

class ResolverFileTest : public ::testing::Test {
 protected:
  dz::testing::PrivateRoot root;

  ResolverList Read(const std::string& content) {
    std::string path = root.at("/resolv.conf");
    dz::testing::WriteFile(path, content);
    return ResolversFromFile(path);
  }
};

TEST_F(ResolverFileTest, NameserverLines) {
  struct Case {
    std::string content;
    ResolverList expected;
  };
  const Case cases[] = {
      {"nameserver 192.0.2.1\nsearch example\nnameserver\t192.0.2.2 extra\n", {"192.0.2.1", "192.0.2.2"}},
      {"  nameserver 192.0.2.3\r\n# nameserver 192.0.2.4\nnameservers 192.0.2.5\n", {"192.0.2.3"}},
      {"nameserver 127.0.0.53\n", {"1.1.1.1", "8.8.8.8"}},
      {"nameserver 127.0.0.1\nnameserver ::1\n", {"::1"}},
      {"nameserver 127.53.0.1", {"127.53.0.1"}},  // last line without a line feed
      {"nameserver\n", {"1.1.1.1", "8.8.8.8"}},
      {"", {"1.1.1.1", "8.8.8.8"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.content), c.expected) << c.content;
}

TEST_F(ResolverFileTest, UnreadableFileGivesNoServersAndAMessage) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(ResolversFromFile(root.at("/missing.conf")).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error opening the file: open " + root.at("/missing.conf") + ": No such file or directory\n");

  std::filesystem::create_directories(root.at("/dir.conf"));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(ResolversFromFile(root.at("/dir.conf")).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Error reading the file: ", 0), 0u);
}

TEST_F(ResolverFileTest, ReloadReadsTheResolverFileInForce) {
  std::string path = root.at("/resolv.conf");
  dz::testing::WriteFile(path, "nameserver 127.53.0.1\n");
  std::unique_ptr<dz::app::Runtime> rt = dz::testing::MakeRuntime();
  ASSERT_NE(rt, nullptr);
  rt->settings().Update([&](dz::settings::Config& c) { c.DizidoDUrozavaResolvConf = path; });
  ::testing::internal::CaptureStdout();  // the source list may be unavailable here
  dz::app::RebuildTables(*rt);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(*rt->engine().resolvers.load(), ResolverList{"127.53.0.1"});
}

// --- zone table ----------------------------------------------------------------------

TEST(RBLZoneTable, FromSourceRows) {
  // Rows come highest ID first, as the local database lists them.
  std::vector<std::string> rows = {
      "9||bl.test||1||rbl://bl.test/127.0.0.9||||0||0",
      "8||off.test||0||rbl://off.test/127.0.0.2||||0||0",
      "7||two.test||2||rbl://two.test//127.0.0.4||||0||0",
      "6||bare.test||1||rbl://bare.test||||0||0",
      "5||list||1||https://lists.example/bad.txt||||0||0",
      "4||short||1",
      "3||BL||1||RBL://upper.test/127.0.0.2||||0||0",
      "2||bl.test||1||rbl://bl.test/127.0.0.2||||0||0",
      "1||q.test||1||rbl://q.test/127.0.0.3?x=1#f||||0||0",
  };
  RBLZoneTable expected = {
      {"bl.test", "127.0.0.2"},  // the lower ID decides
      {"two.test", "127.0.0.4"},
      {"bare.test", ""},
      {"q.test", "127.0.0.3"},
  };
  EXPECT_EQ(RBLZonesFromRows(rows), expected);
}

TEST(RBLZoneTable, UnparsableUrlIsSkippedWithAMessage) {
  ::testing::internal::CaptureStdout();
  auto zones = RBLZonesFromRows({"3||a||1||rbl://bad zone/127.0.0.2", "2||b||1||rbl://ok.test/%zz",
                                 "1||c||1||rbl://good.test/%31%32%37.0.0.2"});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(zones, (RBLZoneTable{{"good.test", "127.0.0.2"}}));
  EXPECT_NE(
      out.find(
          "Error parsing URL: parse \"rbl://bad zone/127.0.0.2\": invalid character \" \" in host name\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Error parsing URL: parse \"rbl://ok.test/%zz\": invalid URL escape \"%zz\"\n"),
            std::string::npos)
      << out;
}

TEST(RBLZoneTable, FromTheLocalDatabase) {
  dz::testing::PrivateRoot root;
  dz::settings::Store store({});
  std::unique_ptr<Engine> engine = dz::testing::MakeEngine(store);
  ASSERT_NE(engine, nullptr);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(dz::sources::LoadRBLServices(*engine).empty());  // no tables yet
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Panic: Unable to list ressources ", 0), 0u);

  ASSERT_TRUE(dz::sources::CreateDB().ok());
  for (const char* url : {"rbl://bl.test/127.0.0.2", "rbl://off.test/127.0.0.3",
                          "https://lists.example/x.txt", "rbl://bl.test/127.0.0.9"}) {
    ASSERT_TRUE(dz::sources::AddSource(url).ok()) << url;
  }
  ASSERT_TRUE(dz::sources::SetSourceEnabled(2, 0).ok());
  EXPECT_EQ(dz::sources::LoadRBLServices(*engine), (RBLZoneTable{{"bl.test", "127.0.0.2"}}));
}

TEST(RBLReverseIP, Forms) {
  EXPECT_EQ(ReverseIP("203.0.113.7"), "7.113.0.203");
  EXPECT_EQ(ReverseIP("::ffff:203.0.113.7"), "7.113.0.203");
  EXPECT_EQ(ReverseIP("1.2.3.4.5"), "4.3.2.1");
  EXPECT_EQ(ReverseIP("2001:db8::1"), "");
  EXPECT_EQ(ReverseIP("1.2.3"), "");
}

// --- blocklist questions, through the check -------------------------------------------

class RBLQueryTest : public ::testing::Test {
 protected:
  dz::testing::PrivateRoot root_;
  FakeDnsServer server;
  dz::testing::ScopedDnsPort port{server.port()};
  dz::settings::Store store_{{}};
  std::unique_ptr<Engine> engine_ = dz::testing::MakeEngine(store_);

  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    std::filesystem::create_directories(root_.at("/var/log"));
    savedDebug_ = log::DebugOn();
    log::SetDebug(false);  // debug mode would send the logs to the console
    ASSERT_TRUE(log::OpenLogs(*store_.Current()));
    store_.Update([](dz::settings::Config& c) { c.DizidoDUrozavaDNSTimeOut = 1; });
    UseResolvers({FakeDnsServer::kAddress});
    UseZones({{"bl.test", "127.0.0.2"}});
  }
  void TearDown() override { log::SetDebug(savedDebug_); }

  void UseResolvers(ResolverList resolvers) {
    engine_->resolvers.store(std::make_shared<const ResolverList>(std::move(resolvers)));
  }
  void UseZones(RBLZoneTable zones) {
    engine_->zones.store(std::make_shared<const RBLZoneTable>(std::move(zones)));
  }

  static AddressRecord Record(const std::string& ip, const std::string& hostname = "") {
    AddressRecord r;
    r.IPStr = ip;
    r.Hostname = hostname;
    return r;
  }
  // The check of an address whose host name is known, so only the zones are asked.
  AddressRecord Check(const std::string& ip) {
    return CheckIPFromCaches(*engine_, 443, Record(ip, "known.name"));
  }
  // The service log's lines written since the last call.
  std::vector<testing::LogLine> NewLines() {
    const std::string text = dz::testing::ReadFile(root_.at("/var/log/dizidodurozava-service.log"));
    const std::string fresh = text.substr(std::min(seen_, text.size()));
    seen_ = text.size();
    return testing::LogLines(fresh);
  }
  static std::string Server() { return dns::ServerAddress(FakeDnsServer::kAddress); }

  bool savedDebug_ = false;
  size_t seen_ = 0;
};

TEST_F(RBLQueryTest, ListedAddress) {
  server.Set("7.113.0.203.bl.test", {Behaviour::Answer, {"127.0.0.2"}});
  for (const char* address : {"203.0.113.7", "::ffff:203.0.113.7"}) {
    AddressRecord record = Record(address, "known.name");
    record.RBLServer = "stale.test";
    const int asked = server.queries("7.113.0.203.bl.test");
    const AddressRecord checked = CheckIPFromCaches(*engine_, 443, record);
    EXPECT_EQ(checked.CachesResult, "BAD") << address;
    EXPECT_EQ(checked.DNSResults, "BAD") << address;
    EXPECT_EQ(checked.RBLServer, "bl.test");
    EXPECT_EQ(checked.Hit, (CacheRecords{0, "RBL", ""}));
    EXPECT_EQ(server.queries("7.113.0.203.bl.test"), asked + 1) << address;
  }
}

// Answers that do not list the address, each with the line that tells why (debug mode).
TEST_F(RBLQueryTest, AnswersThatDoNotList) {
  const std::string name = "7.113.0.203.bl.test";
  const std::string failed = "DNS Response Error: Timeout:1s from " + Server() + " " + name + " (";
  struct Case {
    std::string what;
    FakeDnsServer::Rule rule;
    std::string level, line;  // a line of the level starting with `line`
  };
  const Case cases[] = {
      {"nxdomain",
       {Behaviour::Answer, {}, 3},
       "debug",
       "Query=" + name + ", response=[], expected=[127.0.0.2]"},
      {"nxdomain line",
       {Behaviour::Answer, {}, 3},
       "warn",
       "DNS Response Error(3): from " + Server() + " NXDOMAIN (3)"},
      {"servfail",
       {Behaviour::Answer, {}, 2},
       "warn",
       "DNS Response Error(2): from " + Server() + " SERVFAIL (2)"},
      {"other answer",
       {Behaviour::Answer, {"127.0.0.4"}},
       "debug",
       "Query=" + name + ", response=[127.0.0.4], expected=[127.0.0.2]"},
      {"refused",
       {Behaviour::Answer, {}, 5},
       "debug",
       "QueryRBL(): " + name + " Type A 127.53.0.1 - DNS Response Error: from " + Server() + " REFUSED (5)"},
      {"spoofed listing first",
       {Behaviour::WrongIdFirst, {}, 3},
       "debug",
       "Query=" + name + ", response=[], expected=[127.0.0.2]"},
      {"garbage", {Behaviour::Garbage}, "warn", failed + "malformed answer"},
      {"truncated bytes", {Behaviour::Truncated, {"127.0.0.2"}}, "warn", failed + "malformed answer"},
      {"truncated flag", {Behaviour::TruncatedFlag, {"127.0.0.2"}}, "warn", failed + "truncated answer)"},
      {"oversized", {Behaviour::Oversized}, "warn", failed + "oversized answer"},
      {"silent", {Behaviour::Silent}, "warn", failed + "no answer before the time-out)"},
  };
  log::SetDebug(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.Set(name, c.rule);
    const int asked = server.queries(name);
    NewLines();
    const AddressRecord checked = Check("203.0.113.7");
    EXPECT_EQ(checked.CachesResult, "UNKNOWN");
    EXPECT_EQ(checked.RBLServer, "");
    EXPECT_EQ(checked.DNSResults, "");  // dropped with the UNKNOWN verdict
    EXPECT_EQ(server.queries(name), asked + 1);
    const auto lines = NewLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&c](const testing::LogLine& l) {
      return l.level == c.level && l.message.starts_with(c.line);
    })) << c.line;
  }
}

TEST_F(RBLQueryTest, SpoofedAndForeignRecordsCannotList) {
  // Each claims exactly the expected answer; the real answer says no.
  UseZones({{"bl.test", FakeDnsServer::kSpoofedAddress}});
  struct Case {
    std::string what;
    FakeDnsServer::Rule rule;
    std::string verdict;
  };
  const Case cases[] = {
      {"another identifier first", {Behaviour::WrongIdFirst, {}, 3}, "UNKNOWN"},
      {"an answer to another question", {Behaviour::WrongQuestion}, "UNKNOWN"},
      {"another owner's A record, a TXT record", {Behaviour::ForeignRecords}, "UNKNOWN"},
      // The records of other owners and types are passed over, the name's own A record counts.
      {"the name's own A record after them",
       {Behaviour::ForeignRecords, {FakeDnsServer::kSpoofedAddress}},
       "BAD"},
  };
  for (const Case& c : cases) {
    server.Set("7.113.0.203.bl.test", c.rule);
    EXPECT_EQ(Check("203.0.113.7").CachesResult, c.verdict) << c.what;
  }
}

TEST_F(RBLQueryTest, EmptyExpectedAnswerListsOnAnAnswerWithoutAddress) {
  UseZones({{"any.test", ""}});
  struct Case {
    std::string what;
    FakeDnsServer::Rule rule;
    std::string verdict;
  };
  const Case cases[] = {
      {"noerror", {Behaviour::Answer, {}, 0}, "BAD"},
      {"servfail", {Behaviour::Answer, {}, 2}, "BAD"},
      {"nxdomain", {Behaviour::Answer, {}, 3}, "BAD"},
      {"an address", {Behaviour::Answer, {"127.0.0.4"}}, "UNKNOWN"},
      {"refused", {Behaviour::Answer, {}, 5}, "UNKNOWN"},
      {"silent", {Behaviour::Silent}, "UNKNOWN"},
  };
  for (const Case& c : cases) {
    server.Set("7.113.0.203.any.test", c.rule);
    const AddressRecord checked = Check("203.0.113.7");
    EXPECT_EQ(checked.CachesResult, c.verdict) << c.what;
    EXPECT_EQ(checked.RBLServer, c.verdict == "BAD" ? "any.test" : "") << c.what;
  }
}

TEST_F(RBLQueryTest, ZoneWrittenWithAFinalDotMatchesItsRecords) {
  UseZones({{"dot.test.", "127.0.0.2"}});
  server.Set("7.113.0.203.dot.test", {Behaviour::Answer, {"127.0.0.2"}});
  const AddressRecord checked = Check("203.0.113.7");
  EXPECT_EQ(checked.CachesResult, "BAD");
  EXPECT_EQ(checked.RBLServer, "dot.test.");
}

TEST_F(RBLQueryTest, AlreadyCheckedRecordIsNotAskedAgain) {
  for (const char* before : {"GOOD", "BAD"}) {
    AddressRecord record = Record("203.0.113.7", "known.name");
    record.DNSResults = before;
    record.RBLServer = "kept.test";
    const AddressRecord checked = CheckIPFromCaches(*engine_, 443, record);
    EXPECT_EQ(checked.DNSResults, before);
    EXPECT_EQ(checked.RBLServer, "kept.test");
    EXPECT_EQ(checked.CachesResult, std::string(before) == "BAD" ? "BAD" : "UNKNOWN");
  }
  EXPECT_EQ(server.queries(), 0);
}

TEST_F(RBLQueryTest, AddressThatCannotBeReversedIsLoggedAndLeftToTheOtherRules) {
  NewLines();
  const AddressRecord checked = Check("2001:db8::1");
  EXPECT_EQ(checked.CachesResult, "UNKNOWN");
  EXPECT_EQ(server.queries(), 0);
  std::vector<std::tuple<std::string, std::string, std::string>> lines;
  for (const testing::LogLine& l : NewLines()) lines.emplace_back(l.level, l.message, l.error);
  const std::vector<std::tuple<std::string, std::string, std::string>> wanted = {
      {"warn", "Error ReverseIP(2001:db8::1) len of array is not 3", ""},
      {"error", "CheckIPFromCaches: RBL error !",
       "RBL: CheckRBLs() Unable to get reverse IP for [2001:db8::1]"},
  };
  EXPECT_EQ(lines, wanted);
}

TEST_F(RBLQueryTest, ResolversAreAskedInOrderUntilOneLists) {
  // Nothing listens on 127.53.0.254; the second server answers NXDOMAIN to everything.
  FakeDnsServer second(FakeDnsServer::kSecondAddress, server.port());
  UseZones({{"bl.test", "127.0.0.2"}, {"slow.test", "127.0.0.2"}});
  server.Set("7.113.0.203.bl.test", {Behaviour::Answer, {"127.0.0.2"}});
  server.Set("7.113.0.203.slow.test", {Behaviour::Silent});
  struct Case {
    ResolverList resolvers;
    int firstAsked, secondAsked;  // at the listing server and at the other one
  };
  const Case cases[] = {
      {{"127.53.0.254", FakeDnsServer::kAddress}, 1, 0},
      {{FakeDnsServer::kSecondAddress, FakeDnsServer::kAddress}, 1, 1},
      {{FakeDnsServer::kAddress, FakeDnsServer::kSecondAddress}, 1, 0},
  };
  for (const Case& c : cases) {
    UseResolvers(c.resolvers);
    const int asked = server.queries(), secondAsked = second.queries();
    const int64_t requests = engine_->counters.dnsRequests.load();
    const AddressRecord checked = Check("203.0.113.7");
    EXPECT_EQ(checked.RBLServer, "bl.test") << c.resolvers[0];
    EXPECT_EQ(server.queries() - asked, c.firstAsked) << c.resolvers[0];
    EXPECT_EQ(second.queries() - secondAsked, c.secondAsked) << c.resolvers[0];
    // bl.test comes first and lists it: one question to each resolver before the listing one.
    const int64_t before = c.resolvers[0] == FakeDnsServer::kAddress ? 0 : 1;
    EXPECT_EQ(engine_->counters.dnsRequests.load() - requests, before + 1) << c.resolvers[0];
  }
  EXPECT_EQ(server.queries("7.113.0.203.slow.test"), 0);
}

TEST_F(RBLQueryTest, TablesReplacedWhileThreadsCheck) {
  server.Set("7.113.0.203.bl.test", {Behaviour::Answer, {"127.0.0.2"}});
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (Check("203.0.113.7").RBLServer != "bl.test") ++failures;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    UseZones({{"bl.test", "127.0.0.2"}});
    UseResolvers({FakeDnsServer::kAddress});
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
}

// --- reverse lookups ------------------------------------------------------------------

TEST_F(RBLQueryTest, IpLookupTakesTheFirstPtrName) {
  server.Set("7.113.0.203.in-addr.arpa", {Behaviour::Answer, {"host.example.", "alias.example."}});
  // An IPv4 address in IPv6 form has its name under in-addr.arpa too.
  for (const char* address : {"203.0.113.7", "::ffff:203.0.113.7", "::ffff:cb00:7107"}) {
    EXPECT_EQ(IpLookup(*engine_, Record(address)).Hostname, "host.example") << address;
  }
  EXPECT_EQ(server.queries("7.113.0.203.in-addr.arpa"), 3);
  EXPECT_EQ(server.queries(), 3);
}

TEST_F(RBLQueryTest, IpLookupWorksForIPv6) {
  server.Set("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
             {Behaviour::Answer, {"six.example."}});
  EXPECT_EQ(IpLookup(*engine_, Record("2001:db8::1")).Hostname, "six.example");
}

TEST_F(RBLQueryTest, IpLookupAsksTheResolversInOrderUntilOneNamesIt) {
  FakeDnsServer second(FakeDnsServer::kSecondAddress, server.port());  // NXDOMAIN for every name
  server.Set("7.113.0.203.in-addr.arpa", {Behaviour::Answer, {"host.example."}});
  UseResolvers({FakeDnsServer::kSecondAddress, FakeDnsServer::kAddress});
  EXPECT_EQ(IpLookup(*engine_, Record("203.0.113.7")).Hostname, "host.example");
  EXPECT_EQ(second.queries("7.113.0.203.in-addr.arpa"), 1);
  EXPECT_EQ(server.queries("7.113.0.203.in-addr.arpa"), 1);

  UseResolvers({FakeDnsServer::kAddress, FakeDnsServer::kSecondAddress});
  EXPECT_EQ(IpLookup(*engine_, Record("203.0.113.7")).Hostname, "host.example");
  EXPECT_EQ(second.queries("7.113.0.203.in-addr.arpa"), 1);
  EXPECT_EQ(engine_->counters.dnsRequests.load(), 3);
}

TEST_F(RBLQueryTest, IpLookupWithoutNameIsUnknown) {
  UseResolvers({"127.53.0.254", FakeDnsServer::kAddress});
  EXPECT_EQ(IpLookup(*engine_, Record("203.0.113.8")).Hostname, "Unknown");
  EXPECT_EQ(server.queries("8.113.0.203.in-addr.arpa"), 1);

  EXPECT_EQ(IpLookup(*engine_, Record("203.0.113.8", "Unknown")).Hostname, "Unknown");
  EXPECT_EQ(server.queries("8.113.0.203.in-addr.arpa"), 1);  // not asked again

  // No reverse name to ask, or nobody to ask.
  const int64_t requests = engine_->counters.dnsRequests.load();
  EXPECT_EQ(IpLookup(*engine_, Record("not-an-ip")).Hostname, "Unknown");
  UseResolvers({});
  EXPECT_EQ(IpLookup(*engine_, Record("203.0.113.8")).Hostname, "Unknown");
  EXPECT_EQ(engine_->counters.dnsRequests.load(), requests);
}

}  // namespace
}  // namespace dz::engine
