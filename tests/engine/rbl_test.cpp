#include "engine/rbl.h"
#include "app/reload.h"
#include "app/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/engine.h"
#include "fakes/dns_server.h"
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

// --- queries against the fake server -----------------------------------------------

class RBLQueryTest : public ::testing::Test {
 protected:
  FakeDnsServer server;
  dz::testing::ScopedDnsPort port{server.port()};
  dz::settings::Store store_{{}};
  std::unique_ptr<Engine> engine_ = dz::testing::MakeEngine(store_);

  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    store_.Update([](dz::settings::Config& c) { c.DizidoDUrozavaDNSTimeOut = 1; });
    UseResolvers({FakeDnsServer::kAddress});
    UseZones({{"bl.test", "127.0.0.2"}});
  }

  void UseResolvers(ResolverList resolvers) {
    engine_->resolvers.store(std::make_shared<const ResolverList>(std::move(resolvers)));
  }
  void UseZones(RBLZoneTable zones) {
    engine_->zones.store(std::make_shared<const RBLZoneTable>(std::move(zones)));
  }

  static AddressRecord Record(const std::string& ip) {
    AddressRecord r;
    r.IPStr = ip;
    return r;
  }
};

TEST_F(RBLQueryTest, ListedAddress) {
  server.Set("7.113.0.203.bl.test", {Behaviour::Answer, {"127.0.0.2"}});
  for (const char* address : {"203.0.113.7", "::ffff:203.0.113.7"}) {
    auto record = Record(address);
    record.RBLServer = "stale.test";
    auto checked = CheckRBLs(*engine_, record);
    ASSERT_TRUE(checked.ok()) << address << ": " << checked.error().text;
    EXPECT_EQ(checked->DNSResults, "BAD") << address;
    EXPECT_EQ(checked->RBLServer, "bl.test");
    EXPECT_EQ(checked->Hit.CacheType, "RBL");
    EXPECT_EQ(checked->Hit.Category, "bl.test");
    EXPECT_EQ(checked->Hit.FileID, 0);
  }
}

TEST_F(RBLQueryTest, NotListed) {
  struct Case {
    std::string name;
    FakeDnsServer::Rule rule;
  };
  const Case cases[] = {
      {"nxdomain", {Behaviour::Answer, {}, 3}}, {"other answer", {Behaviour::Answer, {"127.0.0.4"}}},
      {"refused", {Behaviour::Answer, {}, 5}},  {"spoofed listing", {Behaviour::WrongIdFirst, {}, 3}},
      {"garbage", {Behaviour::Garbage}},        {"truncated", {Behaviour::Truncated, {"127.0.0.2"}}},
  };
  for (const Case& c : cases) {
    server.Set("7.113.0.203.bl.test", c.rule);
    auto checked = CheckRBLs(*engine_, Record("203.0.113.7"));
    ASSERT_TRUE(checked.ok()) << c.name;
    EXPECT_EQ(checked->DNSResults, "GOOD") << c.name;
    EXPECT_EQ(checked->RBLServer, "") << c.name;
  }
}

TEST_F(RBLQueryTest, SpoofedAnswerCannotList) {
  // The spoofed datagram claims exactly the expected answer; the real one says no.
  UseZones({{"bl.test", FakeDnsServer::kSpoofedAddress}});
  server.Set("7.113.0.203.bl.test", {Behaviour::WrongIdFirst, {}, 3});
  EXPECT_FALSE(QueryRBL(*engine_, "7.113.0.203", "bl.test", FakeDnsServer::kSpoofedAddress));
  server.Set("7.113.0.203.bl.test", {Behaviour::WrongQuestion});
  EXPECT_FALSE(QueryRBL(*engine_, "7.113.0.203", "bl.test", FakeDnsServer::kSpoofedAddress));
}

TEST_F(RBLQueryTest, EmptyExpectedAnswerListsOnAnyCleanAnswer) {
  UseZones({{"any.test", ""}});
  auto checked = CheckRBLs(*engine_, Record("203.0.113.7"));  // NXDOMAIN from the fake
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->DNSResults, "BAD");
  EXPECT_EQ(checked->RBLServer, "any.test");
}

TEST_F(RBLQueryTest, AlreadyCheckedRecordIsLeftAlone) {
  auto record = Record("203.0.113.7");
  record.DNSResults = "GOOD";
  record.RBLServer = "kept.test";
  auto checked = CheckRBLs(*engine_, record);
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(*checked, record);
  EXPECT_EQ(server.queries(), 0);
}

TEST_F(RBLQueryTest, AddressThatCannotBeReversed) {
  auto checked = CheckRBLs(*engine_, Record("2001:db8::1"));
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().text, "RBL: CheckRBLs() Unable to get reverse IP for [2001:db8::1]");
  EXPECT_EQ(server.queries(), 0);
}

TEST_F(RBLQueryTest, FailingResolverPassesToTheNext) {
  // Nothing listens on the first address; the silent zone costs the whole time-out.
  UseResolvers({"127.53.0.254", FakeDnsServer::kAddress});
  UseZones({{"bl.test", "127.0.0.2"}, {"slow.test", "127.0.0.2"}});
  server.Set("7.113.0.203.bl.test", {Behaviour::Answer, {"127.0.0.2"}});
  server.Set("7.113.0.203.slow.test", {Behaviour::Silent});
  auto checked = CheckRBLs(*engine_, Record("203.0.113.7"));
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->RBLServer, "bl.test");
  // bl.test comes first: one query to each resolver.
  EXPECT_EQ(engine_->counters.dnsRequests.load(), 2);
  EXPECT_EQ(server.queries("7.113.0.203.slow.test"), 0);
}

TEST_F(RBLQueryTest, TimeOutEndsTheQuery) {
  server.Set("7.113.0.203.bl.test", {Behaviour::Silent});
  auto answer = QueryDNS(*engine_, "7.113.0.203.bl.test", "A", FakeDnsServer::kAddress);
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(QueryRBL(*engine_, "7.113.0.203", "bl.test", "127.0.0.2"));
  EXPECT_EQ(server.queries("7.113.0.203.bl.test"), 2);
}

TEST_F(RBLQueryTest, QueryDnsAnswers) {
  server.Set("a.bl.test", {Behaviour::Answer, {"127.0.0.2", "127.0.0.3"}});
  server.Set("servfail.bl.test", {Behaviour::Answer, {}, 2});
  server.Set("refused.bl.test", {Behaviour::Answer, {}, 5});
  EXPECT_EQ(QueryDNS(*engine_, "a.bl.test", "A", FakeDnsServer::kAddress).value_or("?"), "127.0.0.2");
  EXPECT_EQ(QueryDNS(*engine_, "a.bl.test.", "A", FakeDnsServer::kAddress).value_or("?"), "127.0.0.2");
  EXPECT_EQ(QueryDNS(*engine_, "servfail.bl.test", "A", FakeDnsServer::kAddress).value_or("?"), "");
  auto refused = QueryDNS(*engine_, "refused.bl.test", "A", FakeDnsServer::kAddress);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text,
            "DNS Response Error: from " + dns::ServerAddress(FakeDnsServer::kAddress) + " REFUSED (5)");
}

TEST_F(RBLQueryTest, TablesReplacedWhileThreadsQuery) {
  server.Set("7.113.0.203.bl.test", {Behaviour::Answer, {"127.0.0.2"}});
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto checked = CheckRBLs(*engine_, Record("203.0.113.7"));
        if (!checked.ok() || checked->DNSResults.empty()) ++failures;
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

TEST(RBLExtract, FirstARecordOfTheQueryName) {
  dns::Answer answer;
  answer.answers = {
      {"alias.test.", dns::kA, "127.0.0.9"}, {"q.test.", 5, "alias.test."},
      {"q.test.", dns::kTXT, "\"listed\""},  {"q.test.", dns::kA, "127.0.0.2"},
      {"q.test", dns::kA, "127.0.0.3"},
  };
  EXPECT_EQ(extractARecords(answer, "q.test"), "127.0.0.2");
  EXPECT_EQ(extractARecords(answer, "other.test"), "");
}

// --- reverse lookups ------------------------------------------------------------------

TEST_F(RBLQueryTest, IpLookupTakesTheFirstPtrName) {
  server.Set("7.113.0.203.in-addr.arpa", {Behaviour::Answer, {"host.example.", "alias.example."}});
  // An IPv4 address in IPv6 form has its name under in-addr.arpa too.
  for (const char* address : {"203.0.113.7", "::ffff:203.0.113.7", "::ffff:cb00:7107"}) {
    EXPECT_EQ(IpLookup(*engine_, Record(address)).Hostname, "host.example") << address;
    auto names = reverseDNS(*engine_, address, FakeDnsServer::kAddress);
    ASSERT_TRUE(names.ok()) << address;
    EXPECT_EQ(*names, (std::vector<std::string>{"host.example.", "alias.example."})) << address;
  }
}

TEST_F(RBLQueryTest, IpLookupWorksForIPv6) {
  server.Set("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
             {Behaviour::Answer, {"six.example."}});
  EXPECT_EQ(IpLookup(*engine_, Record("2001:db8::1")).Hostname, "six.example");
}

TEST_F(RBLQueryTest, IpLookupWithoutNameIsUnknown) {
  UseResolvers({"127.53.0.254", FakeDnsServer::kAddress});
  EXPECT_EQ(IpLookup(*engine_, Record("203.0.113.8")).Hostname, "Unknown");
  EXPECT_EQ(server.queries("8.113.0.203.in-addr.arpa"), 1);

  auto named = Record("203.0.113.8");
  named.Hostname = "Unknown";
  EXPECT_EQ(IpLookup(*engine_, named).Hostname, "Unknown");
  EXPECT_EQ(server.queries("8.113.0.203.in-addr.arpa"), 1);  // not asked again

  EXPECT_FALSE(reverseDNS(*engine_, "not-an-ip", FakeDnsServer::kAddress).ok());
}

}  // namespace
}  // namespace dz::engine
