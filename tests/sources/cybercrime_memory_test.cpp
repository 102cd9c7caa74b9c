// The feed's load into memory against the real PostgreSQL: enabled categories only, the
// stored hit, bound parameters, the switches that stop the load, and the counter that
// each load starts again.
#include "sources/cybercrime_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "child_process.h"
#include "engine/engine.h"
#include "engine/pipeline.h"
#include "pgtest.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sources/cybercrime_feed.h"
#include "sources/downloader.h"
#include "testutil.h"

namespace dz::engine {
using namespace dz::sources;
namespace {

namespace fs = std::filesystem;

// Logs open on files of a fresh root, a store of default settings with the feed on, a
// fresh engine over it. The debug switch is restored after.
class FeedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    log::SetDebug(false);
    auto cfg = std::make_shared<settings::Config>();
    cfg->EnableFireholIPSets = 1;
    cfg->DizidoDUrozavaIpSetObject = "brimtapf";
    store_.Replace(cfg);
    fs::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs(*store_.Current()));
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override { log::SetDebug(savedDebug_); }
  std::string ServiceLog() const {
    return testing::ReadFile(root_.at("/var/log/dizidodurozava-service.log"));
  }
  // How many service log lines have the level and exactly the message.
  int Logged(std::string_view level, std::string_view message) const {
    return testing::CountLogLines(ServiceLog(), level, message);
  }

  testing::PrivateRoot root_;
  settings::Store store_{{}};
  std::unique_ptr<Engine> engine_ = testing::MakeEngine(store_);
  Downloader downloads_{store_, {}};
  ipset::IpsetClient ipset_;
  bool savedDebug_ = false;
};

TEST_F(FeedMemoryTest, WithoutAServerTheFeedIsAbsent) {
  CyberCrimeIPSetCategoriesInMemory(*engine_, downloads_, ipset_);
  EXPECT_EQ(Logged("info", "CyberCrime IP Feed enabled=1, use an IPSet brimtapf on disk=0"), 1)
      << ServiceLog();
  EXPECT_NE(ServiceLog().find("CyberCrimeIPSetCategoriesInMemory Error: Error pinging database: "),
            std::string::npos)
      << ServiceLog();
  EXPECT_EQ(engine_->sources().Len(), 0u);
}

TEST_F(FeedMemoryTest, SwitchedOffItStopsAfterItsTwoMessages) {
  store_.Update([](settings::Config& c) {
    c.EnableFireholIPSets = 0;
    c.CrowdSecCyberCrimeIPfeed = 1;
  });
  CyberCrimeIPSetCategoriesInMemory(*engine_, downloads_, ipset_);
  EXPECT_EQ(store_.Current()->DizidoDUrozavaIpSetObject, "crowdsec-blacklists");
  EXPECT_EQ(Logged("info", "CyberCrime IP Feed enabled=0, use an IPSet crowdsec-blacklists on disk=0"), 1)
      << ServiceLog();
  EXPECT_EQ(Logged("info", "Cybercrime IP Feeds is disabled, aborting loading data"), 1);
  EXPECT_EQ(ServiceLog().find("Error"), std::string::npos) << "no connection was tried\n" << ServiceLog();
}

// Adds a real server to the base fixture. The server is shared by the suite, while each test takes
// the table lock, writes rows under its own name prefix and deletes them before it gives the lock
// back.
class FeedMemoryPgTest : public FeedMemoryTest {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::PostgresServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    FeedMemoryTest::SetUp();
    ASSERT_FALSE(server_->socketDir().empty()) << "no PostgreSQL server: run scripts/test.sh";
    testing::LinkPostgres(root_, *server_);
    lock_ = testing::SharedTablesLock::Take();
    ASSERT_TRUE(lock_.has_value());
    // The process id keeps names of parallel test processes apart. The fixed "dzfeed_" start is
    // what the cleanup matches, so rows left by an earlier process that died are removed too.
    tag_ = "dzfeed_" + std::to_string(getpid()) + "_";
  }
  void TearDown() override {
    // SetUp can stop before the lock is taken, and TearDown still runs then. Without the lock this
    // test has written no rows, and the tables may be in use by another holder, so nothing is
    // deleted.
    if (lock_) {
      (void)pg::PostGreSQLExec("DELETE FROM ipset_categories WHERE category LIKE 'dzfeed_%'");
      (void)pg::PostGreSQLExec("DELETE FROM ipset_auto WHERE category LIKE 'dzfeed_%'");
    }
    // The lock goes back only after the deletes, so the next holder does not meet this test's
    // rows.
    lock_.reset();
    FeedMemoryTest::TearDown();
  }
  // A failed ASSERT leaves only this helper. The test is marked as failed, but its remaining lines
  // still run, so later failures may just follow from a missing row.
  static void Exec(const std::string& sql, const std::vector<std::string>& params) {
    auto conn = pg::PostGreSQLConnect();
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    Status s = conn->Exec(sql, params);
    ASSERT_TRUE(s.ok()) << s.error().text;
  }
  void Category(const std::string& name, const std::string& ztype, int enabled) const {
    Exec("INSERT INTO ipset_categories (category, ztype, enabled) VALUES ($1, $2, $3)",
         {tag_ + name, ztype, std::to_string(enabled)});
  }
  // The type is given separately from the category's own, and the address is passed as plain text.
  // That lets tests store a row whose type differs from its category, or an address of any length.
  void Address(const std::string& address, const std::string& name, const std::string& ztype) const {
    Exec("INSERT INTO ipset_auto (ipaddr, category, ztype) VALUES ($1, $2, $3)",
         {address, tag_ + name, ztype});
  }

  static inline std::unique_ptr<testing::PostgresServer> server_;
  std::optional<testing::SharedTablesLock> lock_;
  std::string tag_;  // prefix of this process's category names
};

TEST_F(FeedMemoryPgTest, EnabledCategoriesOfTheirOwnTypeOnly) {
  Category("spam", "ip", 1);
  Category("botnet", "net", 1);
  Category("off", "ip", 0);
  Address("192.0.2.10", "spam", "ip");
  Address("192.0.2.11", "spam", "net");  // same category, other type
  Address("198.51.100.0/24", "botnet", "net");
  Address("192.0.2.12", "off", "ip");

  CyberCrimeIPSetCategoriesInMemory(*engine_, downloads_, ipset_);
  EXPECT_EQ(CheckInCache(*engine_, "192.0.2.10").hit, (CacheRecords{0, "CyberCrimeIPFeed", tag_ + "spam"}));
  EXPECT_EQ(engine_->sources().Get("192.0.2.10").value_or(""), tag_ + "spam|0|CyberCrimeIPFeed");
  EXPECT_EQ(CheckInCache(*engine_, "198.51.100.0/24").hit,
            (CacheRecords{0, "CyberCrimeIPFeed", tag_ + "botnet"}));
  EXPECT_EQ(CheckInCache(*engine_, "192.0.2.11").verdict, "");
  EXPECT_EQ(CheckInCache(*engine_, "192.0.2.12").verdict, "");
  EXPECT_EQ(engine_->counters.feedRecords, 2);
  EXPECT_EQ(Logged("info", "2 records loaded in memory with CyrberCrime IP feeds"), 1) << ServiceLog();
}

TEST_F(FeedMemoryPgTest, EachLoadReportsItsOwnCount) {
  Category("twice", "ip", 1);
  Address("192.0.2.20", "twice", "ip");
  Address("192.0.2.21", "twice", "ip");
  CyberCrimeIPSetCategoriesInMemory(*engine_, downloads_, ipset_);
  CyberCrimeIPSetCategoriesInMemory(*engine_, downloads_, ipset_);
  EXPECT_EQ(Logged("info", "2 records loaded in memory with CyrberCrime IP feeds"), 2) << ServiceLog();
  EXPECT_EQ(Logged("info", "4 records loaded in memory with CyrberCrime IP feeds"), 0);
  EXPECT_EQ(engine_->counters.feedRecords, 2);
}

TEST_F(FeedMemoryPgTest, AHostileCategoryNameIsOnlyAValue) {
  const std::string hostile = "x' OR '1'='1'; DROP TABLE ipset_auto; --";
  Category(hostile, "ip", 1);
  Address("192.0.2.30", hostile, "ip");
  Category("other", "ip", 0);
  Address("192.0.2.31", "other", "ip");
  auto conn = pg::PostGreSQLConnect();
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  ASSERT_TRUE(CyberCrimeInMemory(*engine_, *conn, tag_ + hostile, "ip").ok());
  EXPECT_EQ(engine_->counters.feedRecords, 1);
  EXPECT_EQ(CheckInCache(*engine_, "192.0.2.30").hit.Category, tag_ + hostile);
  EXPECT_EQ(CheckInCache(*engine_, "192.0.2.31").verdict, "");
  EXPECT_TRUE(pg::PostGreSQLCountOfRows("ipset_auto").ok()) << "the table is still there";
}

TEST_F(FeedMemoryPgTest, AnUnreadableAddressEndsItsCategoryOnly) {
  Category("broken", "ip", 1);
  Category("fine", "ip", 1);
  Exec("INSERT INTO ipset_auto (ipaddr, category, ztype) VALUES (NULL, $1, 'ip')", {tag_ + "broken"});
  Address("192.0.2.40", "fine", "ip");
  CyberCrimeIPSetCategoriesInMemory(*engine_, downloads_, ipset_);
  EXPECT_EQ(Logged("info", "CyberCrimeIPSetCategoriesInMemory Error on category " + tag_ +
                               "broken type:ip CyberCrimeInMemory: Error scanning row: Scan error on column "
                               "index 0, name \"ipaddr\": converting NULL to string is unsupported"),
            1)
      << ServiceLog();
  EXPECT_EQ(CheckInCache(*engine_, "192.0.2.40").verdict, "BAD");
  EXPECT_EQ(Logged("info", "1 records loaded in memory with CyrberCrime IP feeds"), 1) << ServiceLog();
}

// A key longer than the cache takes costs that address only, as in a source file.
TEST_F(FeedMemoryPgTest, AnAddressTheCacheRefusesIsSkippedAndCounted) {
  Category("long", "ip", 1);
  Address(std::string(300, '7'), "long", "ip");
  Address("192.0.2.60", "long", "ip");
  CyberCrimeIPSetCategoriesInMemory(*engine_, downloads_, ipset_);
  EXPECT_EQ(CheckInCache(*engine_, "192.0.2.60").hit, (CacheRecords{0, "CyberCrimeIPFeed", tag_ + "long"}));
  EXPECT_EQ(Logged("error", "CyberCrimeInMemory: 1 record(s) of category " + tag_ +
                                "long type:ip not stored: Key is too long"),
            1)
      << ServiceLog();
  EXPECT_EQ(ServiceLog().find("Error on category"), std::string::npos) << ServiceLog();
  EXPECT_EQ(Logged("info", "1 records loaded in memory with CyrberCrime IP feeds"), 1) << ServiceLog();
}

// A server of the test's own, whose ipset_categories lacks the enabled column: the rows
// count, but the category query fails.
TEST_F(FeedMemoryTest, AFailedCategoryQueryEndsTheLoadWithoutACount) {
  testing::PostgresServer own(testing::PostgresServer::Kind::Own);
  ASSERT_FALSE(own.socketDir().empty()) << "no PostgreSQL server could be started";
  testing::LinkPostgres(root_, own);
  ASSERT_TRUE(pg::PostGreSQLExec("ALTER TABLE ipset_categories RENAME COLUMN enabled TO switched").ok());
  ASSERT_TRUE(pg::PostGreSQLExec("INSERT INTO ipset_categories (category) VALUES ('present')").ok());
  CyberCrimeIPSetCategoriesInMemory(*engine_, downloads_, ipset_);
  EXPECT_NE(ServiceLog().find("\"message\":\"CyberCrimeIPSetCategoriesInMemory Query error: "),
            std::string::npos)
      << ServiceLog();
  EXPECT_EQ(ServiceLog().find("records loaded in memory"), std::string::npos) << ServiceLog();
}

TEST_F(FeedMemoryPgTest, KernelIpsetModeLoadsNothingIntoMemory) {
  Category("ipset", "ip", 1);
  Address("192.0.2.50", "ipset", "ip");
  root_.setSetting("IPFeedsUseIPset", "1");
  CyberCrimeIPSetCategoriesInMemory(*engine_, downloads_, ipset_);
  EXPECT_EQ(store_.Current()->IPFeedsUseIPset, 1) << "read again from the store";
  EXPECT_EQ(Logged("info", "CyberCrime IP Feed enabled=1, use an IPSet brimtapf on disk=1"), 1)
      << ServiceLog();
  EXPECT_EQ(CheckInCache(*engine_, "192.0.2.50").verdict, "");
  EXPECT_EQ(ServiceLog().find("records loaded in memory"), std::string::npos);
}

TEST_F(FeedMemoryPgTest, AnEmptyFeedDatabaseIsReportedAndTheLoadGoesOn) {
  auto rows = pg::PostGreSQLCountOfRows("ipset_categories");
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  if (*rows != 0) GTEST_SKIP() << "another test's categories are in the shared table";
  CyberCrimeIPSetCategoriesInMemory(*engine_, downloads_, ipset_);
  EXPECT_EQ(Logged("warn", "CyberCrime IP database is empty, launch update"), 1) << ServiceLog();
  EXPECT_EQ(Logged("info", "0 records loaded in memory with CyrberCrime IP feeds"), 1) << ServiceLog();
  // The update it launched runs on this test's store and downloader: it must be over
  // (the feed server of the root does not answer) before they go.
  const std::string index = CyberCrimeFeedBaseUrl(store_) + "/ipsetauto.index";
  EXPECT_TRUE(testing::WaitUntil([&] { return Logged("error", index) == 1; })) << ServiceLog();
}

}  // namespace
}  // namespace dz::engine
