#include "sources/localdb.h"
#include "engine/engine.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "testutil.h"

namespace dz::sources {
using engine::WhiteDomainTable;
namespace {

namespace fs = std::filesystem;

class LocalDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(CreateDB().ok());
  }

  // A second connection of our own, as another process would have.
  SqliteDb Raw() {
    auto db = SqliteDb::Open(root_.at("/home/brimta/SQLITE/dizidodurozava.db"));
    EXPECT_TRUE(db.ok());
    // A function that returns a value cannot use ASSERT macros, so a failed open is only recorded
    // above; the connection is then moved out to the caller.
    return std::move(db).value();
  }

  // Returns the first column of each result row, with SQL NULL shown as "<NULL>". The statement is
  // declared after the connection and so is destroyed before it; nothing of this connection stays
  // open after the return to disturb later writes.
  std::vector<std::string> Column(const std::string& sql) {
    SqliteDb db = Raw();
    auto stmt = SqliteStatement::Prepare(db, sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error().text;
    std::vector<std::string> values;
    while (*stmt->Step()) values.push_back(stmt->Text(0).value_or("<NULL>"));
    return values;
  }

  // Returns the full path under the private root, ready to be passed to the import functions.
  std::string WriteList(const std::string& name, const std::string& content) {
    std::string path = root_.at("/lists/" + name);
    testing::WriteFile(path, content);
    return path;
  }

  testing::PrivateRoot root_;
  settings::Store store_{{}};
  std::unique_ptr<engine::Engine> engine_ = testing::MakeEngine(store_);
};

TEST_F(LocalDbTest, CreateDBMakesTheThreeTablesWithTheirExactColumns) {
  EXPECT_TRUE(fs::is_directory(root_.at("/home/brimta/SQLITE")));
  EXPECT_TRUE(CreateDB().ok()) << "a second run changes nothing";
  // group_concat folds all CREATE statements into one row, hence the size of 1. The searches below
  // therefore show that a definition exists in some table, not in which one.
  auto schema = Column("SELECT group_concat(sql, ';') FROM sqlite_master WHERE type='table'");
  ASSERT_EQ(schema.size(), 1u);
  for (const char* definition :
       {"ID INTEGER PRIMARY KEY AUTOINCREMENT", "ressourcename TEXT NOT NULL DEFAULT 'New data source'",
        "enabled INTEGER NOT NULL DEFAULT 1", "url TEXT UNIQUE", "localmd5 TEXT NULL",
        "updated INTEGER NOT NULL DEFAULT 0", "records INTEGER NOT NULL DEFAULT 0", "ipaddr TEXT UNIQUE",
        "domain TEXT UNIQUE"}) {
    EXPECT_NE(schema[0].find(definition), std::string::npos) << definition;
  }
  // AUTOINCREMENT makes SQLite add its own sqlite_sequence table, which the name filter leaves
  // out. Ordering by rowid gives the order of creation.
  EXPECT_EQ(
      Column("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid"),
      (std::vector<std::string>{"datasources", "whitelisted", "whitedoms"}));
}

TEST(LocalDbCreate, ThirdTableFailureNamesItAndKeepsTheFirstTwo) {
  testing::PrivateRoot root;
  {
    auto db = ConnectDB();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->Exec("CREATE TABLE other (a)").ok());
    // In SQLite tables and indexes of one database share a namespace, so this index blocks the
    // third table while the first two can still be made. The inner scope closes the connection
    // before CreateDB opens its own.
    ASSERT_TRUE(db->Exec("CREATE INDEX whitedoms ON other (a)").ok());
  }
  Status s = CreateDB();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "Create table whitedoms there is already an index named whitedoms");
  auto db = ConnectDB();
  ASSERT_TRUE(db.ok());
  // These queries succeed only if the tables exist, so the failure on the third table did not undo
  // the first two.
  EXPECT_TRUE(db->Exec("SELECT count(*) FROM datasources").ok());
  EXPECT_TRUE(db->Exec("SELECT count(*) FROM whitelisted").ok());
}

TEST(LocalDbCreate, UncreatableDirectoryFailsEveryOperation) {
  testing::PrivateRoot root;
  testing::WriteFile(root.at("/home/brimta/SQLITE"), "a file where the directory should be");
  EXPECT_FALSE(CreateDB().ok());
  EXPECT_FALSE(AddSource("http://example.org/list.txt").ok());
  EXPECT_FALSE(ListSources().ok());
  EXPECT_FALSE(AddWhiteIP("192.0.2.1", false).ok());
}

TEST(LocalDbCreate, InterfaceDatabaseIsNeverCreated) {
  testing::PrivateRoot root;
  EXPECT_FALSE(ConnectDBBrimtaInterface().ok());
  // The failed connect must not leave even the directory behind.
  EXPECT_FALSE(fs::exists(root.at("/home/brimta/SQLITE")));
}

TEST_F(LocalDbTest, SourceRowsHighestIdFirstWithNullMd5AsEmptyField) {
  ASSERT_TRUE(AddSource("https://lists.example.org:8443/drop.txt").ok());
  ASSERT_TRUE(AddSource("rbl://zen.example.net/127.0.0.2").ok());
  ASSERT_TRUE(AddSource("https://lists.example.org:8443/drop.txt").ok()) << "duplicate kept silently";
  // A row is seven fields joined by "||": ID, name, enabled, URL, MD5, records, updated. In
  // "...drop.txt||||0||0" the MD5 is the empty field between two separators, followed by 0 records
  // and a stamp of 0.
  auto rows = ListSources();
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], "2||zen.example.net||1||rbl://zen.example.net/127.0.0.2||||0||0");
  EXPECT_EQ((*rows)[1], "1||lists.example.org||1||https://lists.example.org:8443/drop.txt||||0||0");
  // The empty MD5 must still count as a field when the row is split, or records and stamp would
  // move down one place.
  EXPECT_EQ(SplitSourceRow((*rows)[1]).size(), 7u);
}

TEST_F(LocalDbTest, EditsOfSourcesShowInTheirRows) {
  ASSERT_TRUE(AddSource("http://a.example/list").ok());
  ASSERT_TRUE(SetSourceEnabled(1, 0).ok());
  EXPECT_EQ(SplitSourceRow(ListSources()->at(0))[2], "0");
  ASSERT_TRUE(SetSourceEnabled(1, 1).ok());
  EXPECT_EQ(SplitSourceRow(ListSources()->at(0))[2], "1");

  // Taken before the update and compared with >=, so the check holds whether or not the clock
  // ticks to the next second in between.
  int64_t before = std::time(nullptr);
  ASSERT_TRUE(dbset_SourceUpdate(1, "0123456789abcdef0123456789abcdef").ok());
  ASSERT_TRUE(dbset_SourceUpdateRecords(1, 4242).ok());
  auto f = SplitSourceRow(ListSources()->at(0));
  EXPECT_EQ(f[4], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(f[5], "4242");
  EXPECT_GE(std::stoll(f[6]), before);

  EXPECT_TRUE(DeleteSource(99).ok()) << "an absent ID is no error";
  ASSERT_TRUE(DeleteSource(1).ok());
  EXPECT_TRUE(ListSources()->empty());
}

TEST_F(LocalDbTest, HostileValuesAreStoredAndReadBackIntact) {
  const std::string url = "http://x.example/'; DROP TABLE datasources; --\"||";
  ASSERT_TRUE(AddSource(url).ok());
  ASSERT_TRUE(dbset_SourceUpdate(1, "'); DELETE FROM datasources; --").ok());
  EXPECT_EQ(Column("SELECT url FROM datasources"), std::vector<std::string>{url});
  EXPECT_EQ(Column("SELECT localmd5 FROM datasources"),
            std::vector<std::string>{"'); DELETE FROM datasources; --"});
  // The row text is not escaped: "||" inside the URL adds a field.
  EXPECT_EQ(SplitSourceRow(ListSources()->at(0)).size(), 8u);

  const std::string domain = "Evil.Example'); DROP TABLE whitedoms; --";
  ASSERT_TRUE(AddWhiteDomain(domain).ok());
  ASSERT_TRUE(LoadWhiteDomains(*engine_).ok());
  EXPECT_EQ(engine_->whiteDomains.load()->at(1), domain);
}

TEST_F(LocalDbTest, NullUrlFailsTheListingWithAConversionError) {
  // A raw insert is needed to leave url NULL; the UNIQUE constraint allows that, because SQLite
  // treats NULLs as distinct.
  ASSERT_TRUE(Raw().Exec("INSERT INTO datasources (ressourcename) VALUES ('broken')").ok());
  auto rows = ListSources();
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().text.find("converting NULL to string is unsupported"), std::string::npos);
}

// Rows come highest ID first, so the zones added after the unreadable row are read
// before it and survive it; the one added before it is lost with the rest of the list.
TEST_F(LocalDbTest, AnUnreadableSourceRowKeepsTheZonesReadBeforeIt) {
  ASSERT_TRUE(AddSource("rbl://early.example/127.0.0.2").ok());
  ASSERT_TRUE(Raw().Exec("INSERT INTO datasources (ressourcename) VALUES ('broken')").ok());
  ASSERT_TRUE(AddSource("rbl://late.example/127.0.0.3").ok());
  ASSERT_TRUE(AddSource("http://lists.example/late.txt").ok());

  SourceListing listing = ListSourceRows();
  EXPECT_FALSE(listing.status.ok());
  EXPECT_EQ(listing.rows.size(), 2u);

  ::testing::internal::CaptureStdout();
  const engine::RBLZoneTable zones = LoadRBLServices(*engine_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(zones, (engine::RBLZoneTable{{"late.example", "127.0.0.3"}}));
  EXPECT_TRUE(out.starts_with("Panic: Unable to list ressources ")) << out;
  EXPECT_NE(out.find("converting NULL to string is unsupported"), std::string::npos) << out;
}

TEST(UrlToDomain, TakesTheHostWithoutPort) {
  // User info, port and IPv6 brackets are dropped while letter case is kept. A space in the host
  // or a port that is not a number gives an empty result rather than a partial host.
  const std::pair<const char*, const char*> cases[] = {
      {"https://lists.example.org/drop.txt", "lists.example.org"},
      {"http://user:pw@Example.COM:8080/x?y#z", "Example.COM"},
      {"http://[2001:db8::1]:443/list", "2001:db8::1"},
      {"rbl://zen.spamhaus.org/127.0.0.2", "zen.spamhaus.org"},
      {"not a url", ""},
      {"http://bad host/x", ""},
      {"http://example.org:port/", ""},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(urlToDomain(url), host) << url;
}

TEST_F(LocalDbTest, SourceWithUnparsableUrlGetsAnEmptyName) {
  ASSERT_TRUE(AddSource("just words").ok());
  // The URL has no host to name the source by, yet the source is stored and enabled: ID 1, an
  // empty name, then enabled 1.
  EXPECT_EQ(ListSources()->at(0), "1||||1||just words||||0||0");
}

TEST_F(LocalDbTest, SingleWhitelistValues) {
  EXPECT_TRUE(AddWhiteIP("192.0.2.1", false).ok());
  EXPECT_TRUE(AddWhiteIP("192.0.2.1", false).ok()) << "duplicate kept silently";
  EXPECT_TRUE(AddWhiteIP("198.51.100.0/24", false).ok());
  EXPECT_EQ(Column("SELECT ipaddr FROM whitelisted ORDER BY ID"),
            (std::vector<std::string>{"192.0.2.1", "198.51.100.0/24"}));

  Status bad = AddWhiteIP("not-an-address", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "Not a valid IP address record of file to import");
  Status badRm = RMWhiteIP("2001:db8::1", false);
  ASSERT_FALSE(badRm.ok());
  EXPECT_EQ(badRm.error().text, "Not a valid IP address record of file");

  EXPECT_TRUE(RMWhiteIP("198.51.100.0/24", false).ok());
  EXPECT_TRUE(RMWhiteIP("198.51.100.000/24", false).ok()) << "no normalisation: nothing matches, no error";
  EXPECT_EQ(Column("SELECT ipaddr FROM whitelisted"), std::vector<std::string>{"192.0.2.1"});
}

TEST_F(LocalDbTest, IPv6WhitelistValuesOnlyWithIPv6OnAndCanonical) {
  EXPECT_FALSE(AddWhiteIP("2001:DB8::/32", false).ok());
  EXPECT_TRUE(AddWhiteIP("2001:DB8::/32", true).ok());
  EXPECT_TRUE(AddWhiteIP("2001:db8:0:0::7", true).ok());
  EXPECT_EQ(Column("SELECT ipaddr FROM whitelisted ORDER BY ID"),
            (std::vector<std::string>{"2001:db8::/32", "2001:db8::7"}));
  EXPECT_TRUE(RMWhiteIP("2001:0DB8::7", true).ok());
  EXPECT_EQ(Column("SELECT ipaddr FROM whitelisted"), std::vector<std::string>{"2001:db8::/32"});
}

TEST_F(LocalDbTest, DnsBlocklistsAskedAboutIPv6AreMarkedInTheZoneTable) {
  for (const char* url :
       {"rbl://v4.test/127.0.0.2", "rbl://both.test/127.0.0.2", "https://lists.example/x.txt"}) {
    ASSERT_TRUE(AddSource(url).ok()) << url;
  }
  ASSERT_TRUE(SetSourceIPv6(2, 1).ok());
  EXPECT_EQ(LoadRBLServices(*engine_),
            (engine::RBLZoneTable{{"v4.test", engine::RBLZone("127.0.0.2", false)},
                                  {"both.test", engine::RBLZone("127.0.0.2", true)}}));
  Status notBlocklist = SetSourceIPv6(3, 1);
  ASSERT_FALSE(notBlocklist.ok());
  EXPECT_EQ(notBlocklist.error().text,
            "Source 3 is not a DNS blocklist (rbl://): only those are asked about IPv6");
  Status unknown = SetSourceIPv6(9, 1);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, ErrorKind::NotFound);
  ASSERT_TRUE(SetSourceIPv6(2, 0).ok());
  EXPECT_FALSE(LoadRBLServices(*engine_).at("both.test").ipv6);
  // The source listing keeps its seven fields.
  EXPECT_EQ(SplitSourceRow(ListSources()->front()).size(), 7u);
}

TEST(LocalDbCreate, ADatabaseMadeBeforeTheIPv6ColumnKeepsWorkingAndGainsIt) {
  testing::PrivateRoot root;
  settings::Store store({});
  const std::unique_ptr<engine::Engine> fresh = testing::MakeEngine(store);
  ASSERT_NE(fresh, nullptr);
  fs::create_directories(root.at("/home/brimta/SQLITE"));
  {
    auto db = SqliteDb::Open(root.at("/home/brimta/SQLITE/dizidodurozava.db"));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        db->Exec("CREATE TABLE datasources (ID INTEGER PRIMARY KEY AUTOINCREMENT, ressourcename TEXT "
                 "NOT NULL DEFAULT 'New data source', enabled INTEGER NOT NULL DEFAULT 1, url TEXT "
                 "UNIQUE, localmd5 TEXT NULL, updated INTEGER NOT NULL DEFAULT 0, records INTEGER NOT "
                 "NULL DEFAULT 0)")
            .ok());
    ASSERT_TRUE(db->Exec("INSERT INTO datasources (url) VALUES ('rbl://old.test/127.0.0.2')").ok());
  }
  EXPECT_EQ(LoadRBLServices(*fresh), (engine::RBLZoneTable{{"old.test", "127.0.0.2"}}));
  ASSERT_TRUE(CreateDB().ok());
  ASSERT_TRUE(CreateDB().ok()) << "a second run changes nothing";
  ASSERT_TRUE(SetSourceIPv6(1, 1).ok());
  EXPECT_TRUE(LoadRBLServices(*fresh).at("old.test").ipv6);
}

TEST_F(LocalDbTest, FileImportKeepsValidTrimmedLinesOnly) {
  std::string path = WriteList("white.txt", "192.0.2.7\r\n  10.1.0.0/16 \t\n# 203.0.113.9\n\n");
  ASSERT_TRUE(AddWhiteIP(path, false).ok());
  EXPECT_EQ(Column("SELECT ipaddr FROM whitelisted ORDER BY ID"),
            (std::vector<std::string>{"192.0.2.7", "10.1.0.0/16"}));
  ASSERT_TRUE(RMWhiteIP(WriteList("rm.txt", " 10.1.0.0/16\nnoise"), false).ok());
  EXPECT_EQ(Column("SELECT ipaddr FROM whitelisted"), std::vector<std::string>{"192.0.2.7"});
}

TEST_F(LocalDbTest, ValueNamingAFileIsReadAsAFile) {
  WriteList("192.0.2.55", "203.0.113.1\n203.0.113.2\n");
  std::string cwd = fs::current_path();
  fs::current_path(root_.at("/lists"));
  Status s = AddWhiteIP("192.0.2.55", false);
  fs::current_path(cwd);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(Column("SELECT ipaddr FROM whitelisted ORDER BY ID"),
            (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
}

TEST_F(LocalDbTest, FailingLineRollsTheWholeFileBack) {
  ASSERT_TRUE(Raw()
                  .Exec("CREATE TRIGGER refuse BEFORE INSERT ON whitelisted WHEN NEW.ipaddr='192.0.2.99' "
                        "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END")
                  .ok());
  Status s = AddWhiteIPImport(WriteList("a.txt", "192.0.2.1\n192.0.2.2\n192.0.2.99\n192.0.2.3\n"), false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "Error inserting row: 192.0.2.99 refused by trigger");
  EXPECT_TRUE(Column("SELECT ipaddr FROM whitelisted").empty());

  ASSERT_TRUE(AddWhiteIP("192.0.2.1", false).ok());
  ASSERT_TRUE(AddWhiteIP("192.0.2.2", false).ok());
  ASSERT_TRUE(Raw()
                  .Exec("CREATE TRIGGER keep BEFORE DELETE ON whitelisted WHEN OLD.ipaddr='192.0.2.2' "
                        "BEGIN SELECT RAISE(ABORT, 'kept by trigger'); END")
                  .ok());
  Status rm = RMWhiteIPImport(WriteList("b.txt", "192.0.2.1\n192.0.2.2\n"), false);
  ASSERT_FALSE(rm.ok());
  EXPECT_NE(rm.error().text.find("192.0.2.2"), std::string::npos);
  EXPECT_NE(rm.error().text.find("kept by trigger"), std::string::npos);
  EXPECT_EQ(Column("SELECT ipaddr FROM whitelisted ORDER BY ID"),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
}

TEST_F(LocalDbTest, OverlongLineFailsTheWholeFile) {
  std::string path = WriteList("long.txt", "192.0.2.1\n" + std::string(70000, 'x') + "\n192.0.2.2\n");
  Status s = AddWhiteIPImport(path, false);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text.find("line 2"), std::string::npos) << s.error().text;
  EXPECT_TRUE(Column("SELECT ipaddr FROM whitelisted").empty());
}

TEST_F(LocalDbTest, UnreadableFileReportsTheReadError) {
  std::string path = root_.at("/missing.txt");
  Status s = AddWhiteIPImport(path, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "error reading " + path + " No such file or directory: ");
}

TEST_F(LocalDbTest, WaitsForALockHeldByAnotherConnection) {
  SqliteDb other = Raw();
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, so AddSource is
  // certain to meet it.
  ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE").ok());
  auto release = std::async(std::launch::async, [&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return other.Exec("COMMIT").ok();
  });
  Status s = AddSource("http://late.example/list");
  // Waits for the helper thread, which uses the other connection by reference, and checks that its
  // COMMIT worked.
  EXPECT_TRUE(release.get());
  EXPECT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(ListSources()->size(), 1u);
}

TEST_F(LocalDbTest, GivesUpWhenTheLockOutlastsTheBusyTimeout) {
  // The wait for the lock, 5 s in the daemon, cut short.
  ::setenv("DIZIDODUROZAVA_TEST_SQLITE_BUSY_MS", "300", 1);
  SqliteDb other = Raw();
  ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE").ok());
  Status s = AddWhiteIPImport(WriteList("w.txt", "192.0.2.1\n"), false);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text.find("database is locked"), std::string::npos) << s.error().text;
  ASSERT_TRUE(other.Exec("ROLLBACK").ok());
  ::unsetenv("DIZIDODUROZAVA_TEST_SQLITE_BUSY_MS");
}

TEST_F(LocalDbTest, WhiteDomainsLoadReplacesTheTableWhole) {
  ASSERT_TRUE(AddWhiteDomain("Example.org").ok());
  ASSERT_TRUE(AddWhiteDomain("Example.org").ok()) << "duplicate kept silently";
  ASSERT_TRUE(AddWhiteDomain("mail.example.net").ok());
  ASSERT_TRUE(LoadWhiteDomains(*engine_).ok());
  auto snapshot = engine_->whiteDomains.load();
  EXPECT_EQ(*snapshot, (WhiteDomainTable{{1, "Example.org"}, {3, "mail.example.net"}}));

  ASSERT_TRUE(DelWhiteDomain(1).ok());
  ASSERT_TRUE(LoadWhiteDomains(*engine_).ok());
  EXPECT_EQ(*engine_->whiteDomains.load(), (WhiteDomainTable{{3, "mail.example.net"}}));
  EXPECT_EQ(snapshot->size(), 2u) << "a reader's snapshot is never changed under it";
}

// Only a whole read replaces the table: a row that cannot be read, or a database that
// cannot be opened, leaves the domains in force, with a warning saying so.
TEST_F(LocalDbTest, WhiteDomainLoadFailureKeepsTheTableInForce) {
  fs::create_directories(root_.at("/var/log"));
  ASSERT_TRUE(log::OpenLogs(*store_.Current()));
  ASSERT_TRUE(AddWhiteDomain("mail.example.net").ok());
  ASSERT_TRUE(LoadWhiteDomains(*engine_).ok());
  const WhiteDomainTable inForce = *engine_->whiteDomains.load();
  ASSERT_TRUE(AddWhiteDomain("longest.example.org").ok());
  ASSERT_TRUE(Raw().Exec("INSERT INTO whitedoms (domain) VALUES (NULL)").ok());
  EXPECT_FALSE(LoadWhiteDomains(*engine_).ok());
  EXPECT_EQ(*engine_->whiteDomains.load(), inForce) << "not even the rows read before the failure";

  testing::WriteFile(root_.at("/home/brimta/SQLITE.tmp"), "");
  fs::remove_all(root_.at("/home/brimta/SQLITE"));
  fs::rename(root_.at("/home/brimta/SQLITE.tmp"), root_.at("/home/brimta/SQLITE"));
  EXPECT_FALSE(LoadWhiteDomains(*engine_).ok());
  EXPECT_EQ(*engine_->whiteDomains.load(), inForce);
  EXPECT_EQ(
      testing::CountLogLines(testing::ReadFile(paths::ServiceLog()), "warn",
                             "Local database unreadable (Scan error on column index 1, name \"domain\": "
                             "converting NULL to string is unsupported): the 1 whitelisted domain(s) in "
                             "force are kept"),
      1)
      << testing::ReadFile(paths::ServiceLog());
}

TEST_F(LocalDbTest, ListingsPrintTheirExactLines) {
  std::ostringstream empty;
  ASSERT_TRUE(WhiteListDumpCmdLine(empty).ok());
  EXPECT_EQ(empty.str(),
            "\n\nID\tWhitelisted IP addresses\n"
            "0\t8.8.8.8 (Hard coded)\n0\t8.8.4.4 (Hard coded)\n0\t1.1.1.1 (Hard coded)\n"
            "0\t255.255.255.255 (Hard coded)\n0\t239.255.255.250 (Hard coded)\n"
            "0\t224.0.0.7 (Hard coded)\n0\t0.0.0.0 (Hard coded)\n");

  ASSERT_TRUE(AddWhiteIP("192.0.2.1", false).ok());
  ASSERT_TRUE(AddWhiteIP("10.0.0.0/8", false).ok());
  std::ostringstream rows;
  ASSERT_TRUE(WhiteListDumpCmdLine(rows).ok());
  EXPECT_TRUE(rows.str().ends_with("0\t0.0.0.0 (Hard coded)\n2\t10.0.0.0/8\n1\t192.0.2.1\n")) << rows.str();

  ASSERT_TRUE(AddWhiteDomain("example.org").ok());
  std::ostringstream domains;
  ASSERT_TRUE(ListWhiteDomains(*engine_, domains).ok());
  EXPECT_EQ(domains.str(), "\n\nID\tWhitelisted domains\n1\texample.org\n\n\n");
}

TEST_F(LocalDbTest, DomainListingPrintsTheLoadError) {
  ASSERT_TRUE(Raw().Exec("DROP TABLE whitedoms").ok());
  std::ostringstream out;
  Status s = ListWhiteDomains(*engine_, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(out.str(), "\n\nID\tWhitelisted domains\n\nno such table: whitedoms\n");
}

TEST_F(LocalDbTest, DefaultsSeedTenDomainsThenSevenListsThenTwoZones) {
  std::ostringstream out, err;
  ASSERT_TRUE(AddDefaultDatabases(out, err));
  EXPECT_EQ(out.str(), "");
  auto domains = Column("SELECT domain FROM whitedoms ORDER BY ID");
  auto urls = Column("SELECT url FROM datasources ORDER BY ID");
  ASSERT_EQ(domains.size(), 10u);
  ASSERT_EQ(urls.size(), 9u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_TRUE(urls[i].starts_with("http://") || urls[i].starts_with("https://")) << urls[i];
  }
  for (size_t i = 7; i < 9; ++i) {
    EXPECT_TRUE(urls[i].starts_with("rbl://") && urls[i].ends_with("/127.0.0.2")) << urls[i];
  }
  // Progress goes to the error stream, so the output stream stays empty unless something fails.
  EXPECT_TRUE(err.str().starts_with("Adding White domain " + domains[0] + "\n"));
  EXPECT_NE(err.str().find("Adding Source list " + urls[8] + "\n"), std::string::npos);

  // A second run must succeed without adding rows, because duplicates are ignored.
  std::ostringstream again, againErr;
  ASSERT_TRUE(AddDefaultDatabases(again, againErr));
  EXPECT_EQ(Column("SELECT count(*) FROM datasources"), std::vector<std::string>{"9"});
  EXPECT_EQ(Column("SELECT count(*) FROM whitedoms"), std::vector<std::string>{"10"});
}

TEST_F(LocalDbTest, DefaultsStopAtTheFirstFailure) {
  ASSERT_TRUE(Raw()
                  .Exec("CREATE TRIGGER refuse BEFORE INSERT ON whitedoms "
                        "BEGIN SELECT RAISE(ABORT, 'no domains'); END")
                  .ok());
  std::ostringstream out, err;
  EXPECT_FALSE(AddDefaultDatabases(out, err));
  EXPECT_TRUE(out.str().starts_with("Panic: Unable to add whitelisted domain ")) << out.str();
  EXPECT_TRUE(out.str().ends_with(" no domains\n")) << out.str();
  // Domains are added before sources, so a refusal on the first domain means that no source is
  // ever tried.
  EXPECT_TRUE(Column("SELECT url FROM datasources").empty());
}

}  // namespace
}  // namespace dz::sources
