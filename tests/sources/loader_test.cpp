// The full load against real files, the local SQLite databases and the real PostgreSQL:
// line classification, file naming and order, failures that keep what was read, the
// loaded flag and counters, and the whitelist sources.
#include "sources/loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <sstream>

#include "engine/engine.h"
#include "engine/pipeline.h"
#include "engine/record.h"
#include "pgtest.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "sources/downloader.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::engine {
using namespace dz::sources;
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::ReadFile;
using testing::WriteFile;

// A fresh private root with logs open on files there, a store of default settings (feed
// off), a fresh engine over it, debug mode off. The log switches are restored after.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    savedTrace_ = log::TraceOn();
    log::SetTrace(false);
    log::SetDebug(false);
    fs::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs(*store_.Current()));
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    log::SetTrace(savedTrace_);
    log::SetDebug(savedDebug_);
  }

  Status Load() { return LoadDataInCache(*engine_, downloads_, ipset_); }

  std::string Source(const std::string& name) const { return paths::SourcesDir() + "/" + name; }
  void WriteSource(const std::string& name, const std::string& content) const {
    WriteFile(Source(name), content);
  }
  std::string Stored(std::string_view key) const { return engine_->sources().Get(key).value_or("<absent>"); }
  // True when a service log line has the level and exactly the message.
  bool Logged(std::string_view level, std::string_view message) const {
    std::istringstream lines(ReadFile(root_.at("/var/log/dizidodurozava-service.log")));
    const std::string wantLevel = "\"level\":\"" + std::string(level) + "\"";
    const std::string wantMessage = "\"message\":" + log::JsonQuote(message) + "}";
    for (std::string line; std::getline(lines, line);) {
      if (line.find(wantLevel) != std::string::npos && line.ends_with(wantMessage)) return true;
    }
    return false;
  }
  std::string ServiceLog() const { return ReadFile(root_.at("/var/log/dizidodurozava-service.log")); }

  testing::PrivateRoot root_;
  settings::Store store_{{}};
  std::unique_ptr<Engine> engine_ = testing::MakeEngine(store_);
  sources::Downloader downloads_{store_, {}};
  ipset::IpsetClient ipset_;
  bool savedDebug_ = false;
  bool savedTrace_ = false;
};

TEST_F(LoaderTest, SixLineFileStoresThreeRecordsAndSkipsThree) {
  WriteSource("7", "1.2.3.4\n# a comment 9.9.9.9\n10.0.0.1 word\n\n5.6.7.0/24\nhost.example.com\n");
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(engine_->data.Loaded());
  EXPECT_EQ(engine_->counters.loadedRecords, 3);
  EXPECT_EQ(engine_->counters.skippedLines, 3);
  for (const char* key : {"1.2.3.4", "10.0.0.1", "5.6.7.0/24"}) EXPECT_EQ(Stored(key), "|7|Source") << key;
  EXPECT_EQ(Stored("9.9.9.9"), "<absent>");
  EXPECT_EQ(Stored("10.0.0.1 word"), "<absent>");
  EXPECT_TRUE(Logged("info", "7 (3) record(s)")) << ServiceLog();
  CacheLookup hit = CheckInCache(*engine_, "5.6.7.0/24");
  EXPECT_EQ(hit.verdict, "BAD");
  EXPECT_EQ(hit.hit, (CacheRecords{7, "Source", ""}));
}

TEST_F(LoaderTest, IPv6RecordsAreStoredInCanonicalFormWithIPv6On) {
  const std::string lines = "2001:DB8:0:0::1\n2001:db8:1:2::5/64\n2001:db8::/32\n";
  WriteSource("7", lines);
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(Stored("2001:DB8:0:0::1"), "|7|Source") << "switched off: stored as written";
  EXPECT_EQ(Stored("2001:db8::1"), "<absent>");
  engine_->sources().Reset();

  store_.Update([](settings::Config& c) { c.DizidoDUrozavaIPv6 = 1; });
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(engine_->counters.loadedRecords, 3);
  for (const char* key : {"2001:db8::1", "2001:db8:1:2::/64", "2001:db8::/32"}) {
    EXPECT_EQ(Stored(key), "|7|Source") << key;
  }
  EXPECT_EQ(Stored("2001:DB8:0:0::1"), "<absent>");
}

TEST_F(LoaderTest, CountingModeClassifiesTheSameButStoresNothing) {
  WriteSource("7", "1.2.3.4\n# c\n10.0.0.1 word\n\n5.6.7.0/24\nhost.example.com");
  FileLoad counted = LoadFileInMem(*engine_, Source("7"), false);
  ASSERT_TRUE(counted.status.ok());
  EXPECT_EQ(counted.records, 3);
  EXPECT_EQ(engine_->counters.loadedRecords, 3);
  EXPECT_EQ(engine_->counters.skippedLines, 3);
  EXPECT_EQ(engine_->sources().Len(), 0u);
}

// Each line alone in a file named 5: what it stores ("" when skipped).
TEST_F(LoaderTest, LineClassification) {
  const struct {
    std::string line;
    std::string stored;
  } cases[] = {
      {"  1.2.3.4  ", "1.2.3.4"},  // no match (blank first), taken whole and trimmed
      {"5.6.7.0/24 word", ""},     // the run needs white space right after it
      {"1.2.3.4\tsome comment", "1.2.3.4"},
      {"1.2.3.4\r", "1.2.3.4"},        // CR before LF dropped
      {"1.2.3.4\r\r", "1.2.3.4"},      // the second CR is white space after the run
      {"1.2.3.4\vword", ""},           // \v is not white space for the pattern
      {"1.2.3.4\xC2\xA0", "1.2.3.4"},  // no-break space trimmed
      {"\xE3\x80\x80"
       "9.8.7.6",
       "9.8.7.6"},  // ideographic space trimmed
      {"2001:db8::1", "2001:db8::1"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:db8::1 word", ""},
      {"#1.2.3.4", ""},
      {" #1.2.3.4", ""},
      {"1.2.3.4-1.2.3.9", ""},  // ranges are not records
      {"1.2.3.4/33", ""},
      {"1.2.3", ""},
      {"1.2.3.256 x", ""},  // the run is taken but is no address
      {"...  ", ""},
      {"1.2.3.4\0"s, ""},  // NUL after the address
  };
  for (const auto& c : cases) {
    engine_->sources().Reset();
    WriteSource("5", c.line + "\n");
    FileLoad r = LoadFileInMem(*engine_, Source("5"), true);
    ASSERT_TRUE(r.status.ok()) << c.line;
    EXPECT_EQ(r.records, c.stored.empty() ? 0 : 1) << c.line;
    if (!c.stored.empty()) {
      EXPECT_EQ(Stored(c.stored), "|5|Source") << c.line;
    }
    EXPECT_EQ(engine_->sources().Len(), c.stored.empty() ? 0u : 1u) << c.line;
  }
}

// The hand-written match agrees with the pattern run by a regex engine; lines it does
// not match are taken whole and trimmed.
TEST(SourceLineText, AgreesWithThePatternOnRandomLines) {
  const std::regex pattern("^([0-9.]+)[\\t\\n\\f\\r ]+");  // \s of the pattern's dialect
  // A small alphabet rich in digits, dots and blanks, so that short random lines match the pattern
  // often. It includes \v, the character on which trimming and the pattern differ.
  const std::string alphabet = "0123456789.. \t\v\f\r/:#ax";
  // Trimming does remove \v: "1.2\v" fails the pattern, is taken whole and comes out as "1.2".
  const char* blanks = " \t\n\v\f\r";
  // A fixed seed gives the same lines on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 11, so the empty line is covered. For it, and for a line of blanks
    // alone, expected stays empty.
    std::string line(rng() % 12, ' ');
    for (char& ch : line) ch = alphabet[rng() % alphabet.size()];
    std::string expected;
    if (std::smatch m; std::regex_search(line, m, pattern)) {
      expected = m[1].str();
    } else if (size_t first = line.find_first_not_of(blanks); first != std::string::npos) {
      expected = line.substr(first, line.find_last_not_of(blanks) - first + 1);
    }
    EXPECT_EQ(SourceLineText(line), expected) << '"' << line << '"';
  }
}

TEST_F(LoaderTest, TheFirstFileInLexicalOrderWins) {
  WriteSource("7", "1.2.3.4\n");
  WriteSource("10", "1.2.3.4\n");
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(CheckInCache(*engine_, "1.2.3.4").hit.FileID, 10);
  EXPECT_EQ(Stored("1.2.3.4"), "|10|Source|7|Source");
  EXPECT_EQ(engine_->counters.loadedRecords, 2);
}

TEST_F(LoaderTest, BadlyNamedFilesAreDeletedAndSubDirectoriesLoaded) {
  for (const char* name : {"abc", "0", "7.txt"}) WriteSource(name, "192.0.2.1\n");
  WriteSource("sub/12", "192.0.2.12\n");
  ASSERT_TRUE(Load().ok());
  for (const char* name : {"abc", "0", "7.txt"}) {
    EXPECT_FALSE(fs::exists(Source(name))) << name;
    EXPECT_TRUE(Logged(
        "error", "Incorrect file " + std::string(name) + " in storage directory " + paths::SourcesDir()))
        << name << "\n"
        << ServiceLog();
  }
  EXPECT_EQ(Stored("192.0.2.1"), "<absent>");
  EXPECT_EQ(Stored("192.0.2.12"), "|12|Source");
  EXPECT_TRUE(fs::exists(Source("sub/12")));
  EXPECT_TRUE(engine_->data.Loaded());
}

// Garbage never crashes the load; a line over 64 KiB ends its file, keeping what came before.
TEST_F(LoaderTest, GarbageAndOverlongLines) {
  std::mt19937 rng(7);
  std::string random(200000, '\0');
  for (char& ch : random) ch = static_cast<char>(rng());
  WriteSource("1", random);
  WriteSource("2",
              "\0\0\n\0"
              "1.2.3.4\n1.2.3.5\0\n198.51.100.2\n"s);
  WriteSource("3", "198.51.100.3\n" + std::string(70 * 1024, 'x') + "\n198.51.100.33\n");
  WriteSource("4", "");
  WriteSource("5",
              "198.51.100.5\n" + std::string(64 * 1024, '#') + "\n198.51.100.55");  // exactly at the limit

  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(engine_->data.Loaded());
  EXPECT_EQ(Stored("198.51.100.2"), "|2|Source");
  EXPECT_EQ(Stored("1.2.3.5"), "<absent>");
  EXPECT_EQ(Stored("198.51.100.3"), "|3|Source");
  EXPECT_EQ(Stored("198.51.100.33"), "<absent>");
  EXPECT_EQ(Stored("198.51.100.55"), "|5|Source");

  FileLoad over = LoadFileInMem(*engine_, Source("3"), false);
  ASSERT_FALSE(over.status.ok());
  EXPECT_EQ(over.records, 1);
  EXPECT_TRUE(over.status.error().text.starts_with("error scanning " + Source("3") + " "));
  EXPECT_TRUE(over.status.error().text.ends_with(": "));
  EXPECT_TRUE(Logged("info", "Failed to scan 3 with error " + over.status.error().text)) << ServiceLog();
  EXPECT_TRUE(Logged("info", "3 (1) record(s)"));
  EXPECT_TRUE(Logged("info", "4 (0) record(s)"));
}

TEST_F(LoaderTest, AnUnreadableFileIsReportedAndTheLoadGoesOn) {
  fs::create_directories(root_.at("/elsewhere"));
  fs::create_directories(paths::SourcesDir());
  fs::create_directory_symlink(root_.at("/elsewhere"), Source("8"));  // listed, unreadable as a file
  WriteSource("9", "192.0.2.9\n");
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(Stored("192.0.2.9"), "|9|Source");
  FileLoad r = LoadFileInMem(*engine_, Source("8"), true);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text,
            "error reading " + Source("8") + " read " + Source("8") + ": Is a directory: ");
  EXPECT_TRUE(Logged("info", "Failed to scan 8 with error " + r.status.error().text)) << ServiceLog();
  EXPECT_TRUE(Logged("info", "8 (0) record(s)"));

  FileLoad missing = LoadFileInMem(*engine_, Source("404"), false);
  EXPECT_EQ(missing.status.error().text,
            "error reading " + Source("404") + " open " + Source("404") + ": No such file or directory: ");
}

TEST_F(LoaderTest, TheFlagNeedsAtLeastOneFile) {
  ASSERT_FALSE(fs::exists(paths::SourcesDir()));
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(fs::is_directory(paths::SourcesDir())) << "created when missing";
  EXPECT_EQ(fs::status(paths::SourcesDir()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_FALSE(engine_->data.Loaded());

  WriteSource("3", "192.0.2.3\n");
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(engine_->data.Loaded());

  fs::remove(Source("3"));
  ASSERT_TRUE(Load().ok());
  EXPECT_FALSE(engine_->data.Loaded()) << "cleared at the start of every load";
}

TEST_F(LoaderTest, AListingFailureFailsTheLoadAndLeavesTheFlagClear) {
  WriteSource("3", "192.0.2.3\n");
  ASSERT_TRUE(Load().ok());
  ASSERT_TRUE(engine_->data.Loaded());
  fs::remove_all(paths::SourcesDir());
  WriteFile(paths::SourcesDir(), "not a directory");
  Status s = Load();
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(engine_->data.Loaded());
  EXPECT_TRUE(Logged("info", "Error scanning " + paths::SourcesDir() + " with error " + s.error().text))
      << ServiceLog();
}

TEST_F(LoaderTest, CountersStartAgainAtEveryFullLoad) {
  WriteSource("7", "192.0.2.1\n192.0.2.2\nnot an address\n");
  ASSERT_TRUE(Load().ok());
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(engine_->counters.loadedRecords, 2);
  EXPECT_EQ(engine_->counters.skippedLines, 1);
}

TEST_F(LoaderTest, DebugModeMessages) {
  log::SetDebug(true);
  WriteSource("7", "192.0.2.1\n");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Load().ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Scanned 1 files in " + paths::SourcesDir() + "\n");
}

// ---- whitelists ----

void MakeInterfacesDb(const std::vector<std::string>& statements) {
  fs::create_directories(fs::path(paths::InterfacesDb()).parent_path());
  // Opening creates the file when there is none, so an empty statement list still leaves a
  // database without tables. A second call works on the same file. A failed assertion leaves this
  // helper alone; the calling test goes on.
  auto db = sources::SqliteDb::Open(paths::InterfacesDb());
  ASSERT_TRUE(db.ok()) << db.error().text;
  for (const auto& sql : statements) ASSERT_TRUE(db->Exec(sql).ok()) << sql;
}

TEST_F(LoaderTest, WhiteListDumpLoadsTheBuiltInAndLocalLists) {
  ASSERT_TRUE(sources::CreateDB().ok());
  ASSERT_TRUE(sources::AddWhiteIP("192.0.2.77", false).ok());
  ASSERT_TRUE(sources::AddWhiteIP("198.51.100.0/24", false).ok());
  EXPECT_TRUE(WhiteListDump(*engine_));
  for (std::string_view a : sources::kBuiltInWhitelist) EXPECT_EQ(engine_->whitelist.Get(a), "GOOD") << a;
  EXPECT_EQ(engine_->whitelist.Get("192.0.2.77"), "GOOD");
  EXPECT_EQ(engine_->whitelist.Get("198.51.100.0/24"), "GOOD");
  EXPECT_EQ(engine_->whitelist.Size(), sources::kBuiltInWhitelist.size() + 2);
}

TEST_F(LoaderTest, WithoutTheLocalTableOnlyTheBuiltInListLoads) {
  EXPECT_FALSE(WhiteListDump(*engine_));  // the database file exists now, but holds no table
  EXPECT_EQ(engine_->whitelist.Size(), sources::kBuiltInWhitelist.size());
  EXPECT_NE(ServiceLog().find("no such table: whitelisted"), std::string::npos) << ServiceLog();
}

TEST_F(LoaderTest, TrustedNetworksComeFromTheInterfaceDatabase) {
  MakeInterfacesDb({"CREATE TABLE networks_infos (ipaddr TEXT, trusted INTEGER, enabled INTEGER, other TEXT)",
                    "INSERT INTO networks_infos VALUES ('10.9.0.0/16',1,1,'x'),('10.8.0.0/16',0,1,'x'),"
                    "('10.7.0.0/16',1,0,'x'),('10.6.0.1',1,1,'x')"});
  Status s = DumpBrimtaWhitelists(*engine_);
  // The host PostgreSQL is absent from this root: only that part fails, after the networks.
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().text.starts_with("PostGreSQLConnect Error: Error pinging database: "))
      << s.error().text;
  EXPECT_EQ(engine_->whitelist.Get("10.9.0.0/16"), "GOOD");
  EXPECT_EQ(engine_->whitelist.Get("10.6.0.1"), "GOOD");
  EXPECT_EQ(engine_->whitelist.Size(), 2u);

  ASSERT_TRUE(sources::CreateDB().ok());
  EXPECT_TRUE(WhiteListDump(*engine_)) << "a failing host list is logged, not a failure";
  EXPECT_TRUE(Logged("error", s.error().text)) << ServiceLog();
}

TEST_F(LoaderTest, InterfaceDatabaseFailures) {
  EXPECT_TRUE(DumpBrimtaWhitelists(*engine_).ok()) << "a missing file is silently no list";

  MakeInterfacesDb({});
  Status noTable = DumpBrimtaWhitelists(*engine_);
  ASSERT_FALSE(noTable.ok());
  EXPECT_EQ(noTable.error().text, "no such table: networks_infos");

  MakeInterfacesDb({"CREATE TABLE networks_infos (ipaddr TEXT, trusted INTEGER, enabled INTEGER)",
                    "INSERT INTO networks_infos VALUES ('10.9.0.0/16',1,1),(NULL,1,1)"});
  Status nullRow = DumpBrimtaWhitelists(*engine_);
  ASSERT_FALSE(nullRow.ok());
  EXPECT_TRUE(nullRow.error().text.starts_with("Brimta SQLite parse rows: ")) << nullRow.error().text;
  EXPECT_EQ(engine_->whitelist.Get("10.9.0.0/16"), "GOOD") << "rows before the bad one stay";
}

// ---- with the real PostgreSQL ----

class LoaderPgTest : public LoaderTest {
 protected:
  // One server serves the whole suite, and each test links it into its own private root in SetUp.
  // Data in its tables therefore outlives a single test, which is why TearDown deletes rows.
  static void SetUpTestSuite() { server_ = std::make_unique<testing::PostgresServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    LoaderTest::SetUp();
    ASSERT_FALSE(server_->socketDir().empty()) << "no PostgreSQL server: run scripts/test.sh";
    testing::LinkPostgres(root_, *server_);
    // Taken before the test writes any row and held until TearDown has deleted them, so users of
    // the same tables who take the lock don't see half a test.
    lock_ = testing::SharedTablesLock::Take();
    ASSERT_TRUE(lock_.has_value());
    // The process ID and the test name keep the category apart from those of other runs, and the
    // fixed prefix is what TearDown deletes by.
    tag_ = "dzloader_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    // Without the lock this test has written nothing, and rows found now could belong to another
    // run.
    if (lock_) {
      (void)pg::PostGreSQLExec("DELETE FROM ipset_categories WHERE category LIKE 'dzloader_%'");
      (void)pg::PostGreSQLExec("DELETE FROM ipset_auto WHERE category LIKE 'dzloader_%'");
      (void)pg::PostGreSQLExec("DELETE FROM ipset_whitelists WHERE ipaddr LIKE '203.0.113.%'");
    }
    // The order matters: the rows go first, then the lock, and the base fixture last, because the
    // deletes still need the private root and its settings to reach the server.
    lock_.reset();
    LoaderTest::TearDown();
  }
  // Opens its own connection for the call; params fill $1 and so on. A failed assertion returns
  // from this helper, not from the test.
  static void Exec(const std::string& sql, const std::vector<std::string>& params) {
    auto conn = pg::PostGreSQLConnect();
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    Status s = conn->Exec(sql, params);
    ASSERT_TRUE(s.ok()) << s.error().text;
  }

  static inline std::unique_ptr<testing::PostgresServer> server_;
  // Empty until SetUp has taken the lock, which tells TearDown whether there is anything to
  // delete.
  std::optional<testing::SharedTablesLock> lock_;
  std::string tag_;  // category name of this test alone
};

TEST_F(LoaderPgTest, AFeedHitWinsOverASourceHit) {
  store_.Update([](settings::Config& c) { c.EnableFireholIPSets = 1; });
  Exec("INSERT INTO ipset_categories (category, ztype, enabled) VALUES ($1, 'ip', 1)", {tag_});
  Exec("INSERT INTO ipset_auto (ipaddr, category, ztype) VALUES ('192.0.2.200', $1, 'ip')", {tag_});
  WriteSource("7", "192.0.2.200\n192.0.2.201\n");
  ASSERT_TRUE(Load().ok());
  CacheLookup both = CheckInCache(*engine_, "192.0.2.200");
  EXPECT_EQ(both.hit, (CacheRecords{0, "CyberCrimeIPFeed", tag_}));
  EXPECT_EQ(CheckInCache(*engine_, "192.0.2.201").hit, (CacheRecords{7, "Source", ""}));
  EXPECT_EQ(engine_->counters.feedRecords, 1);
}

TEST_F(LoaderPgTest, TheFeedSwitchedOffLoadsOnlyTheFiles) {
  Exec("INSERT INTO ipset_categories (category, ztype, enabled) VALUES ($1, 'ip', 1)", {tag_});
  Exec("INSERT INTO ipset_auto (ipaddr, category, ztype) VALUES ('192.0.2.210', $1, 'ip')", {tag_});
  WriteSource("7", "192.0.2.211\n");
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(Logged("info", "Cybercrime IP Feeds is disabled, aborting loading data")) << ServiceLog();
  EXPECT_EQ(Stored("192.0.2.210"), "<absent>");
  EXPECT_EQ(Stored("192.0.2.211"), "|7|Source");
}

TEST_F(LoaderPgTest, HostTrustedListWhenTheInterfaceDatabaseExists) {
  Exec("INSERT INTO ipset_whitelists (ipaddr) VALUES ('203.0.113.40'), ('203.0.113.0/28')", {});
  ASSERT_TRUE(sources::CreateDB().ok());
  ASSERT_TRUE(WhiteListDump(*engine_));
  EXPECT_EQ(engine_->whitelist.Get("203.0.113.40"), "") << "no interface database, no host list";

  MakeInterfacesDb({"CREATE TABLE networks_infos (ipaddr TEXT, trusted INTEGER, enabled INTEGER)"});
  ASSERT_TRUE(WhiteListDump(*engine_));
  EXPECT_EQ(engine_->whitelist.Get("203.0.113.40"), "GOOD");
  EXPECT_EQ(engine_->whitelist.Get("203.0.113.0/28"), "GOOD");

  std::ostringstream printed;
  ASSERT_TRUE(DumpBrimtaWhitelistsPostgreSQL(*engine_, true, printed).ok());
  EXPECT_NE(printed.str().find("Whitelist: 203.0.113.40\n"), std::string::npos) << printed.str();
  std::ostringstream quiet;
  ASSERT_TRUE(DumpBrimtaWhitelistsPostgreSQL(*engine_, false, quiet).ok());
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace dz::engine
