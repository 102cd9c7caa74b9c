// A reload while the local database cannot be read: held by another connection past the
// busy time-out, or damaged. The whitelists and blocklist zones in force stay, and say so;
// the next reload that reads the database replaces them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/reload.h"
#include "app/runtime.h"
#include "engine/check.h"
#include "engine/engine.h"
#include "engine/pipeline.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::sources {
namespace {

namespace fs = std::filesystem;

class LockedReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each read waits for the lock held past it: 5 s in the daemon, cut short here.
    ::setenv("DIZIDODUROZAVA_TEST_SQLITE_BUSY_MS", "300", 1);
    fs::create_directories(root_.at("/var/log"));
    ASSERT_NE(rt_, nullptr);
    ASSERT_TRUE(log::OpenLogs(*rt_->settings().Current()));
    ASSERT_TRUE(CreateDB().ok());
    ASSERT_TRUE(AddWhiteIP("198.51.100.0/24", false).ok());
    ASSERT_TRUE(AddWhiteDomain("example.test").ok());
    ASSERT_TRUE(AddSource("rbl://zen.example.test/127.0.0.2").ok());
    testing::WriteFile(paths::SourcesDir() + "/7", "203.0.113.5\n");
  }
  void TearDown() override { ::unsetenv("DIZIDODUROZAVA_TEST_SQLITE_BUSY_MS"); }
  std::string Verdict(const std::string& address) const {
    engine::AddressRecord record;
    record.IPStr = address;
    return engine::CheckIPFromCaches(rt_->engine(), 22, record).CachesResult;
  }
  bool Whitelisted() const {
    const engine::Engine& engine = rt_->engine();
    return engine.whitelist.Contains("198.51.100.0/24") && engine.whiteDomains.load()->size() == 1 &&
           engine.zones.load()->contains("zen.example.test");
  }
  std::string ServiceLog() const {
    return testing::ReadFile(root_.at("/var/log/dizidodurozava-service.log"));
  }

  testing::PrivateRoot root_;
  std::unique_ptr<app::Runtime> rt_ = testing::MakeRuntime();
};

TEST_F(LockedReloadTest, LockedDatabaseKeepsTheWhitelistsInForce) {
  app::Reload(*rt_);
  ASSERT_TRUE(Whitelisted());
  ASSERT_EQ(Verdict("198.51.100.7"), "WHITE");

  {
    // Another process holds the database past the busy time-out of every read.
    auto other = SqliteDb::Open(paths::LocalDb());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->Exec("BEGIN EXCLUSIVE").ok());
    app::Reload(*rt_);
    ASSERT_TRUE(other->Exec("ROLLBACK").ok());
  }
  EXPECT_TRUE(Whitelisted());
  EXPECT_EQ(Verdict("198.51.100.8"), "WHITE") << "an address of the whitelisted /24 never checked before";
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("database is locked"), std::string::npos) << log;
  EXPECT_EQ(
      testing::CountLogLines(
          log, "warn",
          "Local database unreadable (database is locked): the IP whitelist in force is kept (2 entries)"),
      1)
      << log;
  EXPECT_EQ(
      testing::CountLogLines(log, "warn",
                             "Local database unreadable (database is locked): the 1 whitelisted domain(s) in "
                             "force are kept"),
      1)
      << log;
  EXPECT_EQ(testing::CountLogLines(
                log, "warn",
                "Local database unreadable (database is locked): the 1 blocklist zone(s) in force "
                "are kept"),
            1)
      << log;

  // Readable again: the next reload replaces the tables with what the database holds.
  ASSERT_TRUE(RMWhiteIP("198.51.100.0/24", false).ok());
  app::Reload(*rt_);
  EXPECT_FALSE(rt_->engine().whitelist.Contains("198.51.100.0/24"));
  EXPECT_EQ(rt_->engine().whitelist.Get("198.51.100.7"), "") << "the memo went with its network";
}

// A damaged file says why at error level in the service log, not only on standard output,
// and costs nothing that was whitelisted.
TEST_F(LockedReloadTest, DamagedDatabaseIsLoggedAndKeepsTheWhitelists) {
  app::Reload(*rt_);
  ASSERT_TRUE(Whitelisted());
  testing::WriteFile(paths::LocalDb(), std::string(4096, 'x'));
  ::testing::internal::CaptureStdout();
  app::Reload(*rt_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Panic: Unable to list ressources file is not a database"), std::string::npos) << out;
  EXPECT_EQ(testing::CountLogLines(ServiceLog(), "error",
                                   "Panic: Unable to list ressources file is not a database"),
            1)
      << ServiceLog();
  EXPECT_TRUE(Whitelisted());
  EXPECT_EQ(Verdict("198.51.100.9"), "WHITE");
}

}  // namespace
}  // namespace dz::sources
