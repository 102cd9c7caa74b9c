// The engine's command-line checks: in process for their messages and statuses, and
// through the built executable for the address check and the load test.
#include "cli/engine_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "app/runtime.h"
#include "engine/engine.h"
#include "pgtest.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::cli {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  // Empty when the check did not apply and the run goes on, otherwise the exit status.
  std::optional<int> status;
  std::string out;
  std::string err;
};

using CheckFn = std::optional<int> (*)(app::Runtime&, const Options&, std::ostream&, std::ostream&);

Outcome RunCheck(app::Runtime& rt, CheckFn check, const Options& o) {
  std::ostringstream out;
  std::ostringstream err;
  Outcome r;
  r.status = check(rt, o, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// A fresh root and runtime with the local database and logs on files there, default
// in-memory settings, debug mode off; the debug switch is restored after.
class EngineCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    log::SetDebug(false);
    ASSERT_TRUE(rt_);
    fs::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs(*rt_->settings().Current()));
    ASSERT_TRUE(sources::CreateDB().ok());
  }
  void TearDown() override { log::SetDebug(savedDebug_); }
  static void WriteSource(const std::string& name, const std::string& content) {
    testing::WriteFile(paths::SourcesDir() + "/" + name, content);
  }

  testing::PrivateRoot root_;
  bool savedDebug_ = false;
  std::unique_ptr<app::Runtime> rt_ = testing::MakeRuntime();
};

TEST_F(EngineCommandsTest, WithoutTheirOptionsTheRunGoesOn) {
  Options o;
  for (CheckFn check : {&PostgresStatusCheck, &TestIpCheck, &LoadDataCheck}) {
    Outcome r = RunCheck(*rt_, check, o);
    EXPECT_FALSE(r.status.has_value());
    EXPECT_EQ(r.out + r.err, "");
  }
}

TEST_F(EngineCommandsTest, LoadDataPrintsBothCounts) {
  WriteSource("7", "1.2.3.4\n# c\n10.0.0.1 word\n\n5.6.7.0/24\nhost.example.com\n");
  Options o;
  o.loadData = true;
  Outcome r = RunCheck(*rt_, &LoadDataCheck, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Success Loaded \" 3 \" record(s) SKIPED:\" 3 \"\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(EngineCommandsTest, LoadFailuresEndWithStatusOne) {
  testing::WriteFile(paths::SourcesDir(), "a file where the directory should be");
  Options load;
  load.loadData = true;
  Outcome r = RunCheck(*rt_, &LoadDataCheck, load);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error:  ")) << r.err;
  EXPECT_NE(r.err.find(paths::SourcesDir()), std::string::npos) << r.err;

  Options test;
  test.testIp = "198.51.100.7";
  r = RunCheck(*rt_, &TestIpCheck, test);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error Loading data in cache:  ")) << r.err;
}

TEST_F(EngineCommandsTest, TestIpChecksAgainstTheLoadedData) {
  WriteSource("7", "198.51.100.0/24\n");
  Options o;
  o.testIp = "198.51.100.7";
  Outcome r = RunCheck(*rt_, &TestIpCheck, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.ends_with(" is BAD\n")) << r.err;
  EXPECT_TRUE(r.err.starts_with("198.51.100.7 ")) << r.err;
  EXPECT_TRUE(log::DebugOn()) << "debug mode is switched on for the check";
}

TEST_F(EngineCommandsTest, PostgresStatusWithoutAServer) {
  Options o;
  o.postgresStatus = true;
  Outcome r = RunCheck(*rt_, &PostgresStatusCheck, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Connection error Error pinging database: ")) << r.err;
}

TEST_F(EngineCommandsTest, PostgresStatusAgainstTheServer) {
  testing::PostgresServer server;
  ASSERT_FALSE(server.socketDir().empty()) << "no PostgreSQL server: run scripts/test.sh";
  testing::LinkPostgres(root_, server);
  auto lock = testing::SharedTablesLock::Take();
  ASSERT_TRUE(lock.has_value());
  const std::string category = "dzcli_" + std::to_string(getpid());
  auto exec = [](const std::string& sql, const std::vector<std::string>& params) {
    auto conn = pg::PostGreSQLConnect();
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    Status s = conn->Exec(sql, params);
    ASSERT_TRUE(s.ok()) << s.error().text;
  };
  exec("INSERT INTO ipset_whitelists (ipaddr) VALUES ('203.0.113.60')", {});
  exec("INSERT INTO ipset_categories (category, ztype, enabled) VALUES ($1, 'ip', 1)", {category});
  exec(
      "INSERT INTO ipset_auto (ipaddr, category, ztype) VALUES ('192.0.2.60', $1, 'ip'), ('192.0.2.61', $1, "
      "'ip')",
      {category});
  rt_->settings().Update([](settings::Config& c) { c.EnableFireholIPSets = 1; });

  Options o;
  o.postgresStatus = true;
  Outcome r = RunCheck(*rt_, &PostgresStatusCheck, o);

  exec("DELETE FROM ipset_whitelists WHERE ipaddr = '203.0.113.60'", {});
  exec("DELETE FROM ipset_categories WHERE category = $1", {category});
  exec("DELETE FROM ipset_auto WHERE category = $1", {category});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("Connection OK\nDumping Whitelists....\n")) << r.err;
  EXPECT_NE(r.err.find("Whitelist: 203.0.113.60\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("Loading CyberCrime IP Feeds sources\n2 CyberCrime IP feeds records\n"))
      << r.err;
  EXPECT_EQ(rt_->engine().whitelist.Get("203.0.113.60"), "GOOD");
}

// ---- through the executable ----

class EngineCommandsBinaryTest : public ::testing::Test {
 protected:
  // The executable runs in a process of its own, so this fixture prepares only files and the
  // database and has no settings or cache to restore.
  void SetUp() override {
    fs::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(sources::CreateDB().ok());
    testing::WriteFile(root_.at("/home/brimta/sniffer/sources/7"), "198.51.100.0/24\n# comment\n");
  }
  testing::PrivateRoot root_;
};

TEST_F(EngineCommandsBinaryTest, TestIpReportsTheVerdict) {
  testing::RunResult r = testing::RunBinary({"-test-ip", "198.51.100.7"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Searched for instead of compared whole, which leaves room for other lines on standard error.
  EXPECT_NE(r.err.find("198.51.100.7 Unknown is BAD\n"), std::string::npos) << r.err;
}

TEST_F(EngineCommandsBinaryTest, LoadDataReportsTheCounts) {
  testing::RunResult r = testing::RunBinary({"-load-data"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One range loaded and one comment skipped give the two counts.
  EXPECT_NE(r.err.find("Success Loaded \" 1 \" record(s) SKIPED:\" 1 \"\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace dz::cli
