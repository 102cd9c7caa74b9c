// A reload while the local database cannot be read: held by another connection past the
// busy time-out, or damaged. The whitelists and blocklist zones in force stay, and say so;
// the next reload that reads the database replaces them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/reload.h"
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
    fs::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs());
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(CreateDB().ok());
    ASSERT_TRUE(AddWhiteIP("198.51.100.0/24").ok());
    ASSERT_TRUE(AddWhiteDomain("example.test").ok());
    ASSERT_TRUE(AddSource("rbl://zen.example.test/127.0.0.2").ok());
    testing::WriteFile(paths::SourcesDir() + "/7", "203.0.113.5\n");
  }
  std::string Verdict(const std::string& address) const {
    engine::MemoryStruct record;
    record.IPStr = address;
    return engine::CheckIPFromCaches(*engine_, 22, record).CachesResult;
  }
  bool Whitelisted() const {
    return engine_->whitelist.Contains("198.51.100.0/24") && engine_->whiteDomains.load()->size() == 1 &&
           engine_->zones.load()->contains("zen.example.test");
  }
  std::string ServiceLog() const {
    return testing::ReadFile(root_.at("/var/log/dizidodurozava-service.log"));
  }

  testing::PrivateRoot root_;
  testing::ScopedSettings restore_;
  std::unique_ptr<engine::Engine> engine_ = testing::MakeEngine();
};

TEST_F(LockedReloadTest, LockedDatabaseKeepsTheWhitelistsInForce) {
  app::Reload(*engine_);
  ASSERT_TRUE(Whitelisted());
  ASSERT_EQ(Verdict("198.51.100.7"), "WHITE");

  {
    // Another process holds the database past the busy time-out of every read.
    auto other = SqliteDb::Open(paths::LocalDb());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->Exec("BEGIN EXCLUSIVE").ok());
    app::Reload(*engine_);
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
  ASSERT_TRUE(RMWhiteIP("198.51.100.0/24").ok());
  app::Reload(*engine_);
  EXPECT_FALSE(engine_->whitelist.Contains("198.51.100.0/24"));
  EXPECT_EQ(engine_->whitelist.Get("198.51.100.7"), "") << "the memo went with its network";
}

// A damaged file says why at error level in the service log, not only on standard output,
// and costs nothing that was whitelisted.
TEST_F(LockedReloadTest, DamagedDatabaseIsLoggedAndKeepsTheWhitelists) {
  app::Reload(*engine_);
  ASSERT_TRUE(Whitelisted());
  testing::WriteFile(paths::LocalDb(), std::string(4096, 'x'));
  ::testing::internal::CaptureStdout();
  app::Reload(*engine_);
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
