// The check of one address end to end: order of the steps, the verdict fields each step
// leaves, the whitelist memo, the domain depth rule and the mask-walk lookups, against
// the real source cache, the local database and the fake DNS server.
#include "engine/check.h"
#include "engine/pipeline.h"
#include "app/reload.h"
#include "app/runtime.h"

#include <gtest/gtest.h>

#include "engine/debugtrace.h"
#include "engine/engine.h"
#include "engine/rbl.h"
#include "engine/whitelist_table.h"
#include "fakes/dns_server.h"
#include "platform/settings.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::engine {
namespace {

using dz::testing::FakeDnsServer;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(sources::CreateDB().ok());
    dz::app::LoadSettings(*rt_);
    // The load read the root's resolver file: each test names the resolvers it asks.
    UseResolvers({});
    UseZones({});
  }
  static AddressRecord Record(const std::string& ip) {
    AddressRecord r;
    r.IPStr = ip;
    return r;
  }
  void List(const std::string& key, int64_t fileId) {
    ASSERT_TRUE(engine_->sources().Append(key, CacheRecordsPack({fileId, "Source", ""})).ok());
  }
  void UseResolvers(ResolverList resolvers) {
    engine_->resolvers.store(std::make_shared<const ResolverList>(std::move(resolvers)));
  }
  void UseZones(RBLZoneTable zones) {
    engine_->zones.store(std::make_shared<const RBLZoneTable>(std::move(zones)));
  }

  dz::testing::PrivateRoot root;
  std::unique_ptr<app::Runtime> rt_ = dz::testing::MakeRuntime();
  Engine* engine_ = rt_ ? &rt_->engine() : nullptr;
};

TEST_F(PipelineTest, DecidedRecordsComeBackUnchangedButTwoCharactersAreChecked) {
  AddressRecord r = Record("203.0.113.9");
  r.CachesResult = "UNKNOWN";
  r.Hit.Category = "kept";
  AddressRecord out = CheckIPFromCaches(*engine_, 443, r);
  EXPECT_EQ(out.DstPort, 443);
  out.DstPort = 0;
  EXPECT_EQ(out, r);

  r.CachesResult = "OK";
  List("203.0.113.9", 4);
  EXPECT_EQ(CheckIPFromCaches(*engine_, 80, r).CachesResult, "BAD");
}

TEST_F(PipelineTest, EmptyAddressIsReturnedUnchanged) {
  AddressRecord r;
  EXPECT_EQ(CheckIPFromCaches(*engine_, 80, r), r);
}

TEST_F(PipelineTest, PrivateNetworkIsWhiteWithoutAnyQuery) {
  FakeDnsServer server;
  dz::testing::ScopedDnsPort port{server.port()};
  UseResolvers({FakeDnsServer::kAddress});
  AddressRecord out = CheckIPFromCaches(*engine_, 22, Record("192.168.1.10"));
  EXPECT_EQ(out.CachesResult, "WHITE");
  EXPECT_EQ(out.Hit.CacheType, "LocalNet");
  EXPECT_EQ(out.Hit.Category, "Local");
  EXPECT_EQ(server.queries(), 0);
  // 172.32.0.1 is outside 172.16.0.0/12: it goes on and is asked about.
  EXPECT_EQ(CheckIPFromCaches(*engine_, 22, Record("172.32.0.1")).CachesResult, "UNKNOWN");
  EXPECT_GT(server.queries(), 0);
}

TEST_F(PipelineTest, WhitelistedNetworkInKeyFormIsRemembered) {
  engine_->whitelist.Set("10.20.0.0/16", "GOOD");
  engine_->whitelist.Set("100.64.0.0/15", "GOOD");
  EXPECT_TRUE(isWhitelisted(*engine_, "10.20.30.40"));
  EXPECT_EQ(engine_->whitelist.Get("10.20.30.40"), "GOOD");
  EXPECT_FALSE(isWhitelisted(*engine_, "100.64.1.1"));  // /15 is not a mask-walk key

  AddressRecord out = CheckIPFromCaches(*engine_, 80, Record("100.20.30.40"));
  EXPECT_EQ(out.CachesResult, "UNKNOWN");
  engine_->whitelist.Set("100.20.0.0/16", "GOOD");
  out = CheckIPFromCaches(*engine_, 80, Record("100.20.30.40"));
  EXPECT_EQ(out.CachesResult, "WHITE");
  EXPECT_EQ(out.Hit.CacheType, "whitelist-ip");
  EXPECT_EQ(out.Hit.Category, "whitelist");
}

TEST_F(PipelineTest, DomainWhitelistMatchesBelowTheDomainOnly) {
  ASSERT_TRUE(sources::AddWhiteDomain("Example.NET").ok());
  ASSERT_TRUE(sources::LoadWhiteDomains(*engine_).ok());
  EXPECT_TRUE(isWhitelistedDOM(*engine_, "mail.example.net"));
  EXPECT_TRUE(isWhitelistedDOM(*engine_, "a.b.EXAMPLE.net"));
  EXPECT_FALSE(isWhitelistedDOM(*engine_, "example.net"));
  EXPECT_FALSE(isWhitelistedDOM(*engine_, "badexample.net"));

  AddressRecord r = Record("203.0.113.20");
  r.Hostname = "mx.example.net";
  List("203.0.113.20", 3);  // the domain whitelist comes before the source cache
  AddressRecord out = CheckIPFromCaches(*engine_, 25, r);
  EXPECT_EQ(out.CachesResult, "WHITE");
  EXPECT_EQ(out.Hit.CacheType, "whitelist-domain");
}

TEST_F(PipelineTest, SourceHitsByExactAddressAndByNetworkKey) {
  List("198.51.100.0/24", 7);
  List("198.51.96.0/20", 8);  // not a key form for these addresses
  List("203.0.113.5", 9);
  struct Case {
    std::string ip, verdict;
    int64_t fileId;
  };
  const Case cases[] = {
      {"198.51.100.7", "BAD", 7},
      {"198.51.97.1", "UNKNOWN", 0},
      {"203.0.113.5", "BAD", 9},
      {"203.0.113.6", "UNKNOWN", 0},
  };
  for (const auto& c : cases) {
    AddressRecord out = CheckIPFromCaches(*engine_, 80, Record(c.ip));
    EXPECT_EQ(out.CachesResult, c.verdict) << c.ip;
    EXPECT_EQ(out.Hit.FileID, c.fileId) << c.ip;
    EXPECT_EQ(out.Hit.CacheType, c.verdict == "BAD" ? "Source" : "") << c.ip;
    EXPECT_EQ(out.Hostname, "Unknown") << c.ip;
  }
}

TEST_F(PipelineTest, BrokenCacheValueCountsAsNotFound) {
  ASSERT_TRUE(engine_->sources().Append("203.0.113.77", "only|one").ok());
  EXPECT_EQ(CheckIPFromCaches(*engine_, 80, Record("203.0.113.77")).CachesResult, "UNKNOWN");
}

TEST_F(PipelineTest, BlocklistHitIsBadWithTheZone) {
  FakeDnsServer server;
  dz::testing::ScopedDnsPort port{server.port()};
  UseResolvers({FakeDnsServer::kAddress});
  UseZones({{"bl.test", "127.0.0.2"}});
  server.Set("7.113.0.203.bl.test", {FakeDnsServer::Behaviour::Answer, {"127.0.0.2"}});
  server.Set("7.113.0.203.in-addr.arpa", {FakeDnsServer::Behaviour::Answer, {"host.example.org."}});

  AddressRecord out = CheckIPFromCaches(*engine_, 80, Record("203.0.113.7"));
  EXPECT_EQ(out.CachesResult, "BAD");
  EXPECT_EQ(out.DNSResults, "BAD");
  EXPECT_EQ(out.RBLServer, "bl.test");
  EXPECT_EQ(out.Hit, (CacheRecords{0, "RBL", ""}));
  EXPECT_EQ(out.Hostname, "host.example.org");

  // Not listed: the blocklist outcome is dropped with the UNKNOWN verdict.
  out = CheckIPFromCaches(*engine_, 80, Record("203.0.113.8"));
  EXPECT_EQ(out.CachesResult, "UNKNOWN");
  EXPECT_EQ(out.DNSResults, "");
}

TEST_F(PipelineTest, DebugTraceHoldsEscapedValuesInOurMarkup) {
  AddressRecord r = Record("203.0.113.30");
  r.Hostname = "<script>x</script>";
  engine_->trace.Start();
  CheckIPFromCaches(*engine_, 80, r);
  auto lines = engine_->trace.Lines("203.0.113.30");
  auto keyLines = engine_->trace.Lines("203.0.113.0/24");
  engine_->trace.Stop();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "cachemgr/CheckIPFromCaches: mem.CachesResult=");
  EXPECT_EQ(lines[1], "cachemgr/CheckIPFromCaches: IpLookup == 203.0.113.30=&lt;script&gt;x&lt;/script&gt;");
  EXPECT_EQ(lines.back(), "cachemgr/CheckIPFromCaches: Not Found  203.0.113.30 Cleaning record");
  ASSERT_EQ(keyLines.size(), 1u);
  EXPECT_EQ(keyLines[0].rfind("<b>", 0), 0u);
}

}  // namespace
}  // namespace dz::engine
