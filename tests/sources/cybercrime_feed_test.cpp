// The CyberCrime feed against real peers: a feed server on loopback serving an index and
// a gzip of a real pg_dump custom-format dump, the real pg_restore and PostgreSQL, and the
// real kernel ipset inside a network namespace of the test's own.
#include "sources/cybercrime_feed.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "base/fileutil.h"
#include "engine/engine.h"
#include "fakes/list_server.h"
#include "fakes/netns.h"
#include "pgtest.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "sources/downloader.h"
#include "testutil.h"

namespace dz::sources {
using namespace dz::pg;
namespace {

namespace fs = std::filesystem;
using testing::ListServer;

// Both pg_dump, which builds the packages, and the pg_restore linked under the root come from this
// directory, so the two agree on the dump format.
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

std::string Base64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Four bytes of input reserve 4 * 2 + 1 = 9; the call returns 8 and the
  // resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string PhpString(std::string_view text) {
  // PHP's serialized strings carry their length in bytes: "md5" becomes s:3:"md5"; and a wrong
  // count makes the text unreadable.
  return "s:" + std::to_string(text.size()) + ":\"" + std::string(text) + "\";";
}

// The index as the feed server writes it.
std::string IndexFor(const std::string& md5, int64_t time, int64_t items) {
  // The count in a:3 is of key and value pairs, so it must change together with the fields written
  // here.
  return Base64("a:3:{" + PhpString("md5") + PhpString(md5) + PhpString("time") +
                "i:" + std::to_string(time) + ";" + PhpString("items") + "i:" + std::to_string(items) + ";}");
}

// Logs on files of a fresh root, a store with the feed switched on, the feed server's
// address in the environment, a fresh engine. The debug switch is restored after.
class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    log::SetDebug(false);
    auto cfg = std::make_shared<settings::Config>();
    cfg->EnableFireholIPSets = 1;
    cfg->IPFeedsUseIPset = 1;
    store_.Replace(cfg);
    fs::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs(*store_.Current()));
    ASSERT_TRUE(server_.ok());
    setenv("DIZIDODUROZAVA_TEST_FEED_URL", server_.Url("").c_str(), 1);
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    unsetenv("DIZIDODUROZAVA_TEST_FEED_URL");
    log::SetDebug(savedDebug_);
  }
  void FeedUpdate() const { CyberCrimeIPFeedUpdate(store_, downloads_); }
  std::string ServiceLog() const {
    return testing::ReadFile(root_.at("/var/log/dizidodurozava-service.log"));
  }
  // Service log lines with the level whose message is exactly the text.
  int Logged(std::string_view level, std::string_view message) const {
    return testing::CountLogLines(ServiceLog(), level, message);
  }
  // Temporary packages left in the temporary directory.
  int TempPackages() const {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(paths::TmpDirDefault(), ec)) {
      count += entry.path().filename().string().starts_with("tempfile_");
    }
    return count;
  }
  std::string DumpPath() const { return paths::FeedDir() + "/ipsetauto.pgsql"; }

  testing::PrivateRoot root_;
  testing::ScopedNoProxyEnv noProxy_;
  ListServer server_;
  settings::Store store_{{}};
  std::unique_ptr<engine::Engine> engine_ = testing::MakeEngine(store_);
  Downloader downloads_{store_, {}};
  bool savedDebug_ = false;
};

TEST_F(FeedTest, AnIndexThatCannotBeReadStopsTheUpdate) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"<html>404 Not Found</html>", "Decoding base64 data"},
      {"bm90IHBocA==", "Decoding Unserialize data"},  // "not php"
      {Base64("a:1:{s:3:\"md5\";s:40:\"short\";}"), "Decoding Unserialize data"},
  };
  for (const auto& c : cases) {
    server_.Set("/ipsetauto.index", ListServer::Body(c.body));
    const int before = Logged("error", c.message);
    FeedUpdate();
    EXPECT_EQ(Logged("error", c.message), before + 1) << c.body << "\n" << ServiceLog();
  }
  EXPECT_EQ(server_.Requests("/ipsetauto.gz"), 0);

  const std::string dead = "http://127.0.0.1:1";
  setenv("DIZIDODUROZAVA_TEST_FEED_URL", dead.c_str(), 1);
  FeedUpdate();
  EXPECT_EQ(Logged("error", dead + "/ipsetauto.index"), 1) << ServiceLog();
}

TEST_F(FeedTest, TheSameMd5MeansNoNewUpdate) {
  root_.setSetting("FireholIPSetsMD5", "0123456789abcdef0123456789abcdef");
  server_.Set("/ipsetauto.index",
              ListServer::Body(IndexFor("0123456789abcdef0123456789abcdef", 1700000000, 6000)));
  FeedUpdate();
  EXPECT_EQ(Logged("info", "CyberCrimeIPSetRecords: No new updates"), 1) << ServiceLog();
  EXPECT_EQ(server_.Requests("/ipsetauto.gz"), 0);
}

TEST_F(FeedTest, ACorruptedPackageIsRemovedAndNothingChanges) {
  root_.setSetting("FireholIPSetsMD5", "old");
  server_.Set("/ipsetauto.gz", ListServer::Body("not the announced package"));
  server_.Set("/ipsetauto.index",
              ListServer::Body(IndexFor("0123456789abcdef0123456789abcdef", 1700000000, 6000)));
  FeedUpdate();
  EXPECT_EQ(server_.Requests("/ipsetauto.gz"), 1);
  EXPECT_EQ(Logged("info", "CyberCrimeIPSetRecords: Corrupted package, aborting"), 1) << ServiceLog();
  EXPECT_EQ(TempPackages(), 0);
  EXPECT_FALSE(fs::exists(DumpPath()));
  EXPECT_EQ(root_.setting("FireholIPSetsMD5"), "old");
  EXPECT_FALSE(root_.hasSetting("FireholIPSetsTime"));
}

TEST_F(FeedTest, AFailedDownloadLeavesNoTemporaryPackage) {
  server_.Set("/ipsetauto.index",
              ListServer::Body(IndexFor("0123456789abcdef0123456789abcdef", 1700000000, 6000)));
  FeedUpdate();  // the package path answers 404
  EXPECT_EQ(Logged("error", "CyberCrimeIPSetRecords: Download the CyberCrime update package"), 1)
      << ServiceLog();
  EXPECT_EQ(TempPackages(), 0);
}

TEST_F(FeedTest, TheBaseAddressFollowsTheSslSettingWithoutTheTestOverride) {
  unsetenv("DIZIDODUROZAVA_TEST_FEED_URL");
  root_.setSetting("BrimtaRepoSSL", "1");
  EXPECT_TRUE(CyberCrimeFeedBaseUrl(store_).starts_with("https://"));
  root_.setSetting("BrimtaRepoSSL", "0");
  EXPECT_TRUE(CyberCrimeFeedBaseUrl(store_).starts_with("http://"));
}

// With the real PostgreSQL: the restore tool linked under the root, the shared tables
// locked for the test, and every row this test made removed after it.
class FeedPgTest : public FeedTest {
 protected:
  // FeedIpsetTest inherits this pair, so each of the two suites starts its own server and drops it
  // at its end; tests within a suite share one server and its tables.
  static void SetUpTestSuite() { pg_ = std::make_unique<testing::PostgresServer>(); }
  static void TearDownTestSuite() { pg_.reset(); }

  void SetUp() override {
    FeedTest::SetUp();
    // A fatal failure here leaves lock_ empty, which TearDown relies on to skip the database
    // clean-up.
    ASSERT_FALSE(pg_->socketDir().empty()) << "no PostgreSQL server: run scripts/test.sh";
    testing::LinkPostgres(root_, *pg_);
    lock_ = testing::SharedTablesLock::Take();
    ASSERT_TRUE(lock_.has_value());
    fs::create_directories(fs::path(paths::PgRestoreCommand()).parent_path());
    fs::create_symlink(std::string(kPgBin) + "/pg_restore", paths::PgRestoreCommand());
    // Starts every category this process adds: the process id keeps names apart between runs, and
    // the common dzupd_ start lets TearDown find the rows.
    tag_ = "dzupd_" + std::to_string(getpid()) + "_";
  }
  void TearDown() override {
    // Without the lock the tables may be in use by another test process, so they are emptied only
    // when this test holds it.
    if (lock_) {
      (void)PostGreSQLExec("ALTER TABLE ipset_auto DROP CONSTRAINT IF EXISTS dz_refused");
      (void)PostGreSQLExec("TRUNCATE TABLE ipset_auto");
      (void)PostGreSQLExec("DELETE FROM ipset_categories WHERE category LIKE 'dzupd_%'");
    }
    // Released only after the clean-up, so the next holder finds no rows or constraint from this
    // test.
    lock_.reset();
    FeedTest::TearDown();
  }
  static void Exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto conn = PostGreSQLConnect();
    // A fatal assertion returns from this helper only; the calling test is marked as failed but
    // runs on.
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    Status s = conn->Exec(sql, params);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.error().text;
  }
  static std::string Scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto conn = PostGreSQLConnect();
    // Errors and empty results come back as text in angle brackets, so a failed comparison in a
    // test shows the reason.
    if (!conn) return "<" + conn.error().text + ">";
    auto rows = conn->Query(sql, params);
    if (!rows) return "<" + rows.error().text + ">";
    return rows->rows() == 0 ? "<none>" : std::string(rows->text(0, 0));
  }
  // `count` distinct addresses of the category, as one statement.
  void FeedRows(const std::string& category, int count, const std::string& ztype = "ip") const {
    Exec(
        "INSERT INTO ipset_auto (ipaddr, category, ztype) SELECT '10.' || (i / 65536) % 256 || '.' || "
        "(i / 256) % 256 || '.' || i % 256, $1, $2 FROM generate_series(1, $3::int) AS i",
        {tag_ + category, ztype, std::to_string(count)});
  }
  // The feed server publishes the current content of ipset_auto (the table is then
  // emptied): a pg_dump custom-format dump, gzipped, and an index naming its MD5.
  std::string Publish(int64_t time, int64_t items) {
    const std::string dump = root_.at("/published.dump");
    // Both commands are silent when they succeed and send errors to the captured output, so an
    // empty string proves that both worked. gzip -f overwrites the package of an earlier case and
    // replaces the dump by dump.gz.
    const std::string out = testing::Shell(std::string(kPgBin) + "/pg_dump -h " + pg_->socketDir() +
                                           " -U BrimtaStats -d proxydb -Fc --data-only -t ipset_auto -f " +
                                           dump + " 2>&1 && gzip -f " + dump + " 2>&1");
    EXPECT_EQ(out, "");
    // Rows found in the table after an update can then come only from the restore or from what the
    // test adds later.
    Exec("TRUNCATE TABLE ipset_auto");
    return PublishPackage(dump + ".gz", time, items);
  }
  // The gzip file as the package, with an index naming its MD5.
  std::string PublishPackage(const std::string& gz, int64_t time, int64_t items) {
    // The MD5 is of the compressed bytes as served, not of the dump inside them.
    auto md5 = FileMD5(gz);
    EXPECT_TRUE(md5.ok());
    server_.Set("/ipsetauto.gz", ListServer::Body(testing::ReadFile(gz)));
    server_.Set("/ipsetauto.index", ListServer::Body(IndexFor(md5.value_or(""), time, items)));
    return md5.value_or("");
  }
  // Every row of ipset_auto in one text, NULL shown as "~".
  std::string Content() const {
    // In SQL, joining text with NULL gives NULL, and string_agg skips NULLs, so without coalesce
    // such rows would vanish from the comparison. The fixed order makes two readings comparable.
    return Scalar(
        "SELECT string_agg(coalesce(ipaddr, '~') || '|' || coalesce(category, '~') || '|' || "
        "coalesce(ztype, '~'), ',' ORDER BY ipaddr, category) FROM ipset_auto");
  }
  int64_t Rows(const std::string& where = "TRUE") const {
    return settings::StrToInt64(Scalar("SELECT count(*) FROM ipset_auto WHERE " + where));
  }

  static inline std::unique_ptr<testing::PostgresServer> pg_;
  // Empty until SetUp has taken the lock; TearDown reads it as permission to clean the tables.
  std::optional<testing::SharedTablesLock> lock_;
  std::string tag_;
};

TEST_F(FeedPgTest, FiveThousandRowsAfterTheCleanupsMakeAnImport) {
  struct Case {
    int rows;
    bool recorded;
  } cases[] = {{4999, false}, {5000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    root_.setSetting("FireholIPSetsMD5", "previous");
    FeedRows("spam", c.rows);
    // Rows the cleanups remove, so they do not count towards the 5000.
    Exec(
        "INSERT INTO ipset_auto VALUES ('10.255.0.1', 'iblocklist_iana_private', 'net'), "
        "('192.168.0.0/16', 'iblocklist_iana_private', 'net'), ('127.0.0.1', $1, 'ip')",
        {tag_ + "spam"});
    const std::string md5 = Publish(1700000000, c.rows + 3);
    Exec("INSERT INTO ipset_auto VALUES ('192.0.2.99', 'stale', 'ip')");  // the previous feed

    FeedUpdate();
    EXPECT_EQ(Rows(), c.rows) << ServiceLog();
    EXPECT_EQ(Rows("category = 'iblocklist_iana_private' OR ipaddr = '127.0.0.1' OR category = 'stale'"), 0);
    EXPECT_EQ(TempPackages(), 0);
    if (c.recorded) {
      EXPECT_EQ(Logged("info", "Success update Cyber CrimeIP Feeds new database"), 1) << ServiceLog();
      EXPECT_EQ(root_.setting("FireholIPSetsMD5"), md5);
      EXPECT_EQ(root_.setting("FireholIPSetsTime"), "1700000000");
      EXPECT_EQ(root_.setting("FireholIPSetsEntries"), std::to_string(c.rows + 3));
      EXPECT_TRUE(fs::exists(DumpPath()));
      EXPECT_EQ(
          Scalar("SELECT items || ' ' || ztype || ' ' || enabled FROM ipset_categories WHERE category=$1",
                 {tag_ + "spam"}),
          "5000 ip 1");
    } else {
      EXPECT_EQ(
          Logged("error",
                 "CyberCrimeIPSetRecords: Unable to inject Cybercrime IP Feeds pattern count is lower 5000"),
          1)
          << ServiceLog();
      EXPECT_EQ(root_.setting("FireholIPSetsMD5"), "previous");
      EXPECT_FALSE(fs::exists(DumpPath()));
      EXPECT_EQ(Scalar("SELECT count(*) FROM ipset_categories WHERE category=$1", {tag_ + "spam"}), "0");
    }
    Exec("TRUNCATE TABLE ipset_auto");
  }
}

TEST_F(FeedPgTest, ForceModeImportsAnUnchangedFeed) {
  FeedRows("forced", 5000);
  const std::string md5 = Publish(1700000100, 5000);
  root_.setSetting("FireholIPSetsMD5", md5);
  FeedUpdate();
  EXPECT_EQ(Logged("info", "CyberCrimeIPSetRecords: No new updates"), 1);
  EXPECT_EQ(Rows(), 0);

  store_.switches.force = true;
  FeedUpdate();
  EXPECT_EQ(Rows(), 5000) << ServiceLog();
  EXPECT_EQ(root_.setting("FireholIPSetsTime"), "1700000100");
}

TEST_F(FeedPgTest, AMissingRestoreToolKeepsTheCurrentFeed) {
  FeedRows("kept", 5000);
  Publish(1700000200, 5000);
  FeedRows("current", 10);
  fs::remove(paths::PgRestoreCommand());
  FeedUpdate();
  EXPECT_EQ(Rows(), 10) << "the table was not emptied\n" << ServiceLog();
  EXPECT_FALSE(root_.hasSetting("FireholIPSetsMD5"));
}

// Whatever fails, before or after the old rows would have gone, they stay until a
// restore succeeds.
TEST_F(FeedPgTest, AFailedRestoreKeepsThePreviousFeed) {
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string message;  // start of the logged error message
  };
  const std::vector<Case> cases = {
      {"not a dump",
       [&] {
         testing::Shell("printf 'not a dump' | gzip > " + root_.at("/junk.gz"));
         PublishPackage(root_.at("/junk.gz"), 1700000300, 5000);
       },
       "pg_restore: error: "},
      {"a row the table refuses after the first batches",
       [&] {
         FeedRows("next", 25000);
         Publish(1700000400, 25000);
         // The last address of the dump, 10.0.97.168, is refused.
         Exec("ALTER TABLE ipset_auto ADD CONSTRAINT dz_refused CHECK (ipaddr <> '10.0.97.168') NOT VALID");
       },
       "CyberCrimeIPSetRecords: Restore table error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_.setSetting("FireholIPSetsMD5", "previous");
    c.publish();
    FeedRows("current", 10);
    const std::string before = Content();
    FeedUpdate();
    EXPECT_EQ(Content(), before) << ServiceLog();
    EXPECT_EQ(root_.setting("FireholIPSetsMD5"), "previous");
    EXPECT_NE(ServiceLog().find("\"message\":\"" + c.message), std::string::npos) << ServiceLog();
    EXPECT_FALSE(fs::exists(paths::FeedDir() + "/ipsetauto.sql")) << "the script is not left behind";
    Exec("TRUNCATE TABLE ipset_auto");
  }
}

// Values with every kind of character the dump escapes arrive exactly as dumped.
TEST_F(FeedPgTest, TheRestoredRowsAreTheDumpedOnes) {
  Exec(
      "INSERT INTO ipset_auto VALUES ('192.0.2.1', $1, NULL), ('192.0.2.2', $2, 'ip'), ('192.0.2.3', $3, $4)",
      {tag_ + "tab\there", tag_ + "back\\slash \"quoted\" caf\xc3\xa9", tag_ + "new\nline\r\x01\x7f", "\\N"});
  const std::string dumped = Content();
  Publish(1700000500, 3);
  root_.setSetting("FireholIPSetsMD5", "previous");
  FeedUpdate();
  EXPECT_EQ(Content(), dumped) << ServiceLog();
}

TEST_F(FeedPgTest, CategoriesAreRecountedWithBoundValues) {
  // Pasted into a statement, the quote would end the string and the rest would run as SQL; as a
  // bound value it is just a category name.
  const std::string hostile = "x'); DROP TABLE ipset_categories; --";
  // Every value differs from what the recount should find, so the check below shows which columns
  // it updates and which it leaves.
  Exec("INSERT INTO ipset_categories (category, ztype, enabled, items) VALUES ($1, 'old', 0, 1)",
       {tag_ + "known"});
  FeedRows("known", 3, "net");
  FeedRows(hostile, 2);
  auto conn = PostGreSQLConnect();
  ASSERT_TRUE(conn.ok());
  EXPECT_TRUE(CyberCrimeIPCategoryID(*conn, tag_ + "known").has_value());
  EXPECT_FALSE(CyberCrimeIPCategoryID(*conn, tag_ + "absent").has_value());

  // A known category gets its new count and type but keeps enabled at 0, so a category switched
  // off stays off. An unknown one is added with enabled at 1.
  ASSERT_TRUE(CyberCrimeIPCategories()) << ServiceLog();
  EXPECT_EQ(Scalar("SELECT items || ' ' || ztype || ' ' || enabled FROM ipset_categories WHERE category=$1",
                   {tag_ + "known"}),
            "3 net 0")
      << "enabled is left as it was";
  EXPECT_EQ(Scalar("SELECT items || ' ' || ztype || ' ' || enabled FROM ipset_categories WHERE category=$1",
                   {tag_ + hostile}),
            "2 ip 1");
}

TEST_F(FeedPgTest, AnUnreadableGroupEndsTheRecount) {
  // The NULL category forms a group whose name cannot be read as text; the recount reports failure
  // instead of passing over it.
  Exec("INSERT INTO ipset_auto VALUES ('192.0.2.1', NULL, 'ip')");
  EXPECT_FALSE(CyberCrimeIPCategories());
  EXPECT_NE(ServiceLog().find("CyberCrimeIPCategories Error scanning row: Scan error on column index 1"),
            std::string::npos)
      << ServiceLog();
}

// The kernel set inside a namespace of the test's own, loaded by the real ipset command
// linked under the root.
class FeedIpsetTest : public FeedPgTest {
 protected:
  void SetUp() override {
    FeedPgTest::SetUp();
    fs::create_directories(fs::path(paths::IpsetCommand()).parent_path());
    fs::create_symlink("/usr/sbin/ipset", paths::IpsetCommand());
    fs::create_directories(paths::SettingsDir());  // present on every host; the record count lands there
    Exec("INSERT INTO ipset_categories (category, ztype, enabled) VALUES ($1, 'ip', 1), ($2, 'ip', 0)",
         {tag_ + "on", tag_ + "off"});
  }
  void Address(const std::string& address, const std::string& category = "on") const {
    Exec("INSERT INTO ipset_auto VALUES ($1, $2, 'ip')", {address, tag_ + category});
  }
  // Runs the body in a fresh namespace; the test fails when none can be made.
  // The body gets a kernel set client made inside the namespace, so its session talks
  // to that namespace.
  static void InNetns(const std::function<void(ipset::IpsetClient&)>& body) {
    std::string failure = testing::InFreshNetns([&] {
      ipset::IpsetClient ipset;
      body(ipset);
    });
    ASSERT_EQ(failure, "");
  }
  std::string RestoreFile() const { return testing::ReadFile(paths::FeedRestoreFile()); }
  int Injections() const {
    std::istringstream lines(ServiceLog());
    int count = 0;
    for (std::string line; std::getline(lines, line);)
      count += line.find("Starting to inject") != std::string::npos;
    return count;
  }
};

TEST_F(FeedIpsetTest, TheRestoreFileHoldsWhitelistExceptionsThenTheEnabledFeed) {
  for (const char* entry :
       {"203.0.113.7", "198.51.100.0/24", "1.2.3.0/99", "2001:db8::1", "0.0.0.0/0", "host.example"}) {
    engine_->whitelist.Set(entry, "GOOD");
  }
  Address("192.0.2.1");
  Address("0.0.0.0");
  Address("2001:db8::2");
  Address("192.0.2.2 nomatch\ndestroy Other");
  Address("198.51.100.128/25");
  Address("192.0.2.3", "off");
  InNetns([&](ipset::IpsetClient& ipset) {
    CyberCrimeIPSetImport(*engine_, ipset);
    EXPECT_EQ(RestoreFile(),
              "create CyberCrimeIP hash:net family inet hashsize 1024 maxelem 5000000\n"
              "add CyberCrimeIP 127.0.0.1 nomatch\n"
              "add CyberCrimeIP 127.0.0.0/8 nomatch\n"
              "add CyberCrimeIP 1.1.1.1 nomatch\n"
              "add CyberCrimeIP 198.51.100.0/24 nomatch\n"
              "add CyberCrimeIP 203.0.113.7 nomatch\n"
              "add CyberCrimeIP 224.0.0.7 nomatch\n"
              "add CyberCrimeIP 239.255.255.250 nomatch\n"
              "add CyberCrimeIP 255.255.255.255 nomatch\n"
              "add CyberCrimeIP 8.8.4.4 nomatch\n"
              "add CyberCrimeIP 8.8.8.8 nomatch\n"
              "add CyberCrimeIP 192.0.2.1 -exist\n"
              "add CyberCrimeIP 198.51.100.128/25 -exist\n");
    EXPECT_TRUE(testing::HasEntry("CyberCrimeIP", "192.0.2.1"))
        << testing::SavedSet("CyberCrimeIP") << ServiceLog();
    EXPECT_TRUE(testing::HasEntry("CyberCrimeIP", "198.51.100.128/25"));
    EXPECT_TRUE(testing::HasEntry("CyberCrimeIP", "203.0.113.7 nomatch"));
    EXPECT_FALSE(testing::HasEntry("CyberCrimeIP", "192.0.2.3"));
  });
  EXPECT_EQ(root_.setting("CyberCrimeIPfeedsRecords"), "2");
  EXPECT_EQ(Logged("info", "2 CyberCrime IP feeds records loaded in IPSet"), 1) << ServiceLog();
}

TEST_F(FeedIpsetTest, AnUnchangedRunKeepsTheSetFilled) {
  Address("192.0.2.10");
  Address("192.0.2.11");
  InNetns([&](ipset::IpsetClient& ipset) {
    CyberCrimeIPSetImport(*engine_, ipset);
    ASSERT_TRUE(testing::HasEntry("CyberCrimeIP", "192.0.2.10")) << ServiceLog();
    const uint32_t crc = calculateCRC32(paths::FeedRestoreFile()).value_or(0);

    CyberCrimeIPSetImport(*engine_, ipset);
    EXPECT_EQ(Logged("info", fmt::format("CyberCrime IP Feeds: {:08x} = {:08x}, no changes", crc, crc)), 1)
        << ServiceLog();
    EXPECT_EQ(Injections(), 1) << "no second restore";
    EXPECT_TRUE(testing::HasEntry("CyberCrimeIP", "192.0.2.10")) << testing::SavedSet("CyberCrimeIP");
    EXPECT_TRUE(testing::HasEntry("CyberCrimeIP", "192.0.2.11"));

    // Gone from the kernel while the file stayed the same: restored again.
    testing::Shell("ipset destroy CyberCrimeIP");
    CyberCrimeIPSetImport(*engine_, ipset);
    EXPECT_EQ(Logged("info", "CyberCrime IP Feeds: IPSet CyberCrimeIP is missing, restoring it"), 1)
        << ServiceLog();
    EXPECT_TRUE(testing::HasEntry("CyberCrimeIP", "192.0.2.11")) << testing::SavedSet("CyberCrimeIP");
  });
}

TEST_F(FeedIpsetTest, AChangedFeedReplacesTheSetEvenWhenItCannotBeDestroyed) {
  Address("192.0.2.20");
  InNetns([&](ipset::IpsetClient& ipset) {
    CyberCrimeIPSetImport(*engine_, ipset);
    ASSERT_TRUE(testing::HasEntry("CyberCrimeIP", "192.0.2.20")) << ServiceLog();
    // A reference from another set stands in for a firewall rule that uses the set.
    testing::Shell("ipset create holder list:set && ipset add holder CyberCrimeIP");
    Exec("DELETE FROM ipset_auto WHERE ipaddr='192.0.2.20'");
    Address("192.0.2.21");

    CyberCrimeIPSetImport(*engine_, ipset);
    EXPECT_EQ(Logged("error", "CyberCrime IP Feeds: Unable to destroy the IPset !"), 1) << ServiceLog();
    EXPECT_TRUE(testing::HasEntry("CyberCrimeIP", "192.0.2.21")) << testing::SavedSet("CyberCrimeIP");
    EXPECT_FALSE(testing::HasEntry("CyberCrimeIP", "192.0.2.20")) << "no stale entry survives";
    testing::Shell("ipset destroy holder");
  });
}

TEST_F(FeedIpsetTest, WithoutTheFeedDatabaseTheSetIsKept) {
  Address("192.0.2.30");
  InNetns([&](ipset::IpsetClient& ipset) {
    CyberCrimeIPSetImport(*engine_, ipset);
    ASSERT_TRUE(testing::HasEntry("CyberCrimeIP", "192.0.2.30")) << ServiceLog();
    fs::remove(root_.at("/var/run/BrimtaStats"));  // the database goes away
    CyberCrimeIPSetImport(*engine_, ipset);
    EXPECT_EQ(Logged("error", "CyberCrime IP Feeds: feed unavailable, IPSet CyberCrimeIP kept as it is"), 1)
        << ServiceLog();
    EXPECT_TRUE(testing::HasEntry("CyberCrimeIP", "192.0.2.30")) << testing::SavedSet("CyberCrimeIP");
    EXPECT_EQ(Injections(), 1);
    testing::LinkPostgres(root_, *pg_);  // back for the clean-up
  });
}

TEST_F(FeedIpsetTest, AFailedRestoreIsRetriedByTheNextRun) {
  Address("192.0.2.40");
  fs::remove(paths::IpsetCommand());
  InNetns([&](ipset::IpsetClient& ipset) {
    CyberCrimeIPSetImport(*engine_, ipset);
    EXPECT_NE(ServiceLog().find("CyberCrime IP Feeds: IPSet " + paths::IpsetCommand() + " restore -! < "),
              std::string::npos)
        << ServiceLog();
    fs::create_symlink("/usr/sbin/ipset", paths::IpsetCommand());
    CyberCrimeIPSetImport(*engine_, ipset);
    EXPECT_TRUE(testing::HasEntry("CyberCrimeIP", "192.0.2.40")) << ServiceLog();
  });
}

TEST_F(FeedIpsetTest, SwitchedOffNothingIsWritten) {
  ipset::IpsetClient ipset;
  store_.Update([](settings::Config& c) { c.IPFeedsUseIPset = 0; });
  CyberCrimeIPSetImport(*engine_, ipset);
  store_.Update([](settings::Config& c) {
    c.IPFeedsUseIPset = 1;
    c.EnableFireholIPSets = 0;
  });
  CyberCrimeIPSetImport(*engine_, ipset);
  EXPECT_EQ(Logged("info", "Cybercrime IP Feeds is disabled, aborting loading data"), 1);
  EXPECT_FALSE(fs::exists(paths::FeedRestoreFile()));
}

}  // namespace
}  // namespace dz::sources
