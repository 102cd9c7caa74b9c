#include "cli/db_commands.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "app/runtime.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::cli {
namespace {

namespace fs = std::filesystem;
using Check = std::function<CheckResult(const Options&, std::ostream&, std::ostream&)>;
using RuntimeCheck = CheckResult (*)(app::Runtime&, const Options&, std::ostream&, std::ostream&);

struct Outcome {
  CheckResult status;
  std::string out;
  std::string err;
};

Outcome RunCheck(const Check& check, const Options& o) {
  std::ostringstream out, err;
  CheckResult status = check(o, out, err);
  return {status, out.str(), err.str()};
}

// Starts from default Options, so a check sees only what the lambda has set.
Options With(const std::function<void(Options&)>& set) {
  Options o;
  set(o);
  return o;
}

class DbCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rt_);
    ASSERT_TRUE(sources::CreateDB().ok());
  }

  // A check that reads the runtime, run against this test's one.
  Check OnRuntime(RuntimeCheck check) {
    return [this, check](const Options& o, std::ostream& out, std::ostream& err) {
      return check(*rt_, o, out, err);
    };
  }

  // Makes every later open of the database fail.
  void BreakDatabaseDirectory() {
    // A regular file takes the place of the directory. No path below it can be opened or created,
    // not even by root, whom permission bits would not stop.
    fs::remove_all(root_.at("/home/brimta/SQLITE"));
    testing::WriteFile(root_.at("/home/brimta/SQLITE"), "");
  }

  testing::PrivateRoot root_;
  std::unique_ptr<app::Runtime> rt_ = testing::MakeRuntime();
};

TEST_F(DbCommandsTest, ChecksLeaveTheRunAloneUnlessTheirConditionHolds) {
  const std::pair<Check, Options> idle[] = {
      {WhitelistAddDomainCheck, {}},
      {WhitelistDelDomainCheck, With([](Options& o) { o.whitelistDelDomain = -1; })},
      {QuickDefaultsCheck, {}},
      {ListSourcesCheck, {}},
      {OnRuntime(WhitelistListDomainCheck), {}},
      {DeleteSourceCheck, {}},
      {DisableSourceCheck, {}},
      {EnableSourceCheck, {}},
      {AddSourceCheck, With([](Options& o) { o.addSource = "http"; })},
      {OnRuntime(WhitelistAddCheck), With([](Options& o) { o.whitelistAdd = "1.2."; })},
      {OnRuntime(WhitelistDelCheck), With([](Options& o) { o.whitelistDel = "1.2."; })},
      {OnRuntime(WhitelistListCheck), {}},
  };
  for (const auto& [check, options] : idle) {
    Outcome r = RunCheck(check, options);
    EXPECT_FALSE(r.status.has_value());
    EXPECT_EQ(r.out + r.err, "");
  }
}

TEST_F(DbCommandsTest, AddAndListSources) {
  Outcome add =
      RunCheck(AddSourceCheck, With([](Options& o) { o.addSource = "https://lists.example.org/bad.txt"; }));
  EXPECT_EQ(add.status, 0);
  EXPECT_EQ(add.out, "Success\n");
  // Ids follow the order of insertion in the new database: 1 for the HTTP source, 2 for this one.
  // The calls below address the rows by these numbers.
  ASSERT_EQ(
      RunCheck(AddSourceCheck, With([](Options& o) { o.addSource = "rbl://zen.example.net/127.0.0.2"; }))
          .status,
      0);
  // Stores the count that the listing prints for source 1. The RBL line is expected without any
  // count.
  ASSERT_TRUE(sources::dbset_SourceUpdateRecords(1, 1234).ok());

  EXPECT_EQ(RunCheck(DisableSourceCheck, With([](Options& o) { o.disableSource = 2; })).status, 0);
  Outcome list = RunCheck(ListSourcesCheck, With([](Options& o) { o.listSources = true; }));
  EXPECT_EQ(list.status, 0);
  // The RBL source is expected first although it was added second, so the order is not that of the
  // ids.
  EXPECT_EQ(
      list.out,
      "RBL Source: id:2 [zen.example.net] DISABLED \"rbl://zen.example.net/127.0.0.2\"\n"
      "HTTP Source: id:1 [lists.example.org] ENABLED \"https://lists.example.org/bad.txt\" 1234 record(s)\n");

  EXPECT_EQ(RunCheck(EnableSourceCheck, With([](Options& o) { o.enableSource = 2; })).status, 0);
  EXPECT_EQ(RunCheck(DeleteSourceCheck, With([](Options& o) { o.deleteSource = 1; })).status, 0);
  list = RunCheck(ListSourcesCheck, With([](Options& o) { o.listSources = true; }));
  // The remaining row keeps id 2 after row 1 is deleted, and now shows as enabled.
  EXPECT_EQ(list.out, "RBL Source: id:2 [zen.example.net] ENABLED \"rbl://zen.example.net/127.0.0.2\"\n");
}

TEST_F(DbCommandsTest, SourceFailures) {
  auto db = sources::ConnectDB();
  ASSERT_TRUE(db.ok());
  // Written straight to the table with nothing but a name, past AddSourceCheck. One such row makes
  // the listing end with status 1.
  ASSERT_TRUE(db->Exec("INSERT INTO datasources (ressourcename) VALUES ('no url')").ok());
  Outcome list = RunCheck(ListSourcesCheck, With([](Options& o) { o.listSources = true; }));
  EXPECT_EQ(list.status, 1);
  EXPECT_TRUE(list.out.starts_with("Panic: Unable to list ressources ")) << list.out;

  BreakDatabaseDirectory();
  Outcome add = RunCheck(AddSourceCheck, With([](Options& o) { o.addSource = "http://x.example/l"; }));
  EXPECT_EQ(add.status, 1);
  EXPECT_TRUE(add.out.starts_with("Panic: Unable to create database ")) << add.out;

  // Editing errors are printed, and the run still ends with status 0.
  Outcome del = RunCheck(DeleteSourceCheck, With([](Options& o) { o.deleteSource = 3; }));
  EXPECT_EQ(del.status, 0);
  EXPECT_FALSE(del.err.empty());
}

TEST_F(DbCommandsTest, WhiteDomainChecks) {
  Outcome add =
      RunCheck(WhitelistAddDomainCheck, With([](Options& o) { o.whitelistAddDomain = "Example.org"; }));
  EXPECT_EQ(add.status, 0);
  EXPECT_EQ(add.err, "Success to add whitelisted domain Example.org\n");

  Outcome list =
      RunCheck(OnRuntime(WhitelistListDomainCheck), With([](Options& o) { o.whitelistListDomain = true; }));
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "\n\nID\tWhitelisted domains\n1\tExample.org\n\n\n");

  Outcome del = RunCheck(WhitelistDelDomainCheck, With([](Options& o) { o.whitelistDelDomain = 1; }));
  EXPECT_EQ(del.status, 0);
  EXPECT_EQ(del.err, "Success to delete whitelisted domain 1\n");

  BreakDatabaseDirectory();
  add = RunCheck(WhitelistAddDomainCheck, With([](Options& o) { o.whitelistAddDomain = "x.example"; }));
  EXPECT_EQ(add.status, 1);
  EXPECT_TRUE(add.err.starts_with("Failed to add domain x.example ")) << add.err;
  del = RunCheck(WhitelistDelDomainCheck, With([](Options& o) { o.whitelistDelDomain = 7; }));
  EXPECT_EQ(del.status, 1);
  EXPECT_TRUE(del.err.starts_with("Failed to delete domain 7 ")) << del.err;
  list =
      RunCheck(OnRuntime(WhitelistListDomainCheck), With([](Options& o) { o.whitelistListDomain = true; }));
  EXPECT_EQ(list.status, 1);
}

TEST_F(DbCommandsTest, WhitelistAddressChecks) {
  Outcome add =
      RunCheck(OnRuntime(WhitelistAddCheck), With([](Options& o) { o.whitelistAdd = "192.0.2.10"; }));
  EXPECT_EQ(add.status, 0);
  EXPECT_EQ(add.err, "Success add whitelisted record(s)\n");

  Outcome bad = RunCheck(OnRuntime(WhitelistAddCheck), With([](Options& o) { o.whitelistAdd = "nonsense"; }));
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(bad.err, "Not a valid IP address record of file to import\n");

  Outcome list = RunCheck(OnRuntime(WhitelistListCheck), With([](Options& o) { o.whitelistList = true; }));
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("0\t0.0.0.0 (Hard coded)\n1\t192.0.2.10\n\n\nID\tWhitelisted domains\n"),
            std::string::npos)
      << list.out;

  Outcome rm =
      RunCheck(OnRuntime(WhitelistDelCheck), With([](Options& o) { o.whitelistDel = "192.0.2.10"; }));
  EXPECT_EQ(rm.status, 0);
  EXPECT_EQ(rm.err, "Success remove whitelisted record(s)\n");
  Outcome badRm =
      RunCheck(OnRuntime(WhitelistDelCheck), With([](Options& o) { o.whitelistDel = "nonsense"; }));
  EXPECT_EQ(badRm.status, 0);
  EXPECT_EQ(badRm.err, "Not a valid IP address record of file\n");
}

TEST_F(DbCommandsTest, WhitelistListPrintsErrorsAndEndsWithZero) {
  BreakDatabaseDirectory();
  Outcome list = RunCheck(OnRuntime(WhitelistListCheck), With([](Options& o) { o.whitelistList = true; }));
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(list.out.starts_with("\n\nID\tWhitelisted IP addresses\n0\t8.8.8.8 (Hard coded)\n"))
      << list.out;
  EXPECT_FALSE(list.err.empty());
}

TEST_F(DbCommandsTest, QuickDefaultsSeedsTheDatabase) {
  // Removes the database made by SetUp, so the check has to build its own from nothing.
  fs::remove_all(root_.at("/home/brimta"));
  Outcome r = RunCheck(QuickDefaultsCheck, With([](Options& o) { o.quickDefaults = true; }));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  auto rows = sources::ListSources();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 9u);

  BreakDatabaseDirectory();
  r = RunCheck(QuickDefaultsCheck, With([](Options& o) { o.quickDefaults = true; }));
  EXPECT_EQ(r.status, 1);
  // The message names the whitelisted domain, so that is the step at which seeding stops when the
  // database can't be opened.
  EXPECT_TRUE(r.out.starts_with("Panic: Unable to add whitelisted domain ")) << r.out;
}

}  // namespace
}  // namespace dz::cli
