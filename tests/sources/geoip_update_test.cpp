// The GeoIP updater against a fake update service over TLS with a CA made for the run:
// the configuration file, missing account or key, unchanged databases not fetched again,
// changed ones installed by rename, broken bodies and service errors keeping the old file,
// the lock file, and the licence key kept out of every log.
#include "sources/geoip_update.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/unique_fd.h"
#include "fakes/list_server.h"
#include "fakes/maxmind_server.h"
#include "fakes/test_ca.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "sources/downloader.h"
#include "testutil.h"

namespace dz::sources {
namespace {

namespace fs = std::filesystem;
using testing::MaxmindServer;
using testing::ReadFile;
using testing::WriteFile;
using Fault = MaxmindServer::Fault;

// SetUp gives this account and key to both the fake service and the settings, so a test starts
// with credentials that match. The key is an unusual string on purpose: finding it in a log or an
// error text can only mean it leaked there.
constexpr int64_t kAccount = 123456;
constexpr char kKey[] = "Secr3tLicenceKey_x9";
constexpr char kCountry[] = "GeoLite2-Country";
constexpr char kUrlVariable[] = "DIZIDODUROZAVA_TEST_MAXMIND_URL";

// The body names both edition and version, so one comparison of file contents shows which edition
// landed and whether it is the old or the new one.
std::string Content(std::string_view edition, int version) {
  return fmt::format("mmdb {} version {}\n", edition, version);
}

// Returns bare names in a set, so the order in which the directory yields them doesn't matter. A
// directory that doesn't exist makes the iterator throw, which fails the test.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Tells a replaced file from an untouched one, as renaming a new file over the old gives the name
// another inode. A failed stat gives 0, so two missing files would compare equal; a caller needs a
// separate check that the file exists.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A private root with open logs, the fake service holding version 1 of every edition, the
// update URL pointed at it and the account configured in a store of the test's own; the
// log switches are restored after.
class GeoIPUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    savedTrace_ = log::TraceOn();
    log::SetTrace(false);
    log::SetDebug(false);
    fs::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs(*store_.Current()));
    ASSERT_TRUE(ca_.error().empty()) << ca_.error();
    ASSERT_TRUE(server_.ok());
    setenv(kUrlVariable, server_.BaseUrl().c_str(), 1);
    server_.SetCredentials(kAccount, kKey);
    for (std::string_view edition : kGeoIPEditions)
      server_.SetDatabase(std::string(edition), Content(edition, 1));
    Configure(kAccount, kKey, dir_);
  }
  void TearDown() override {
    unsetenv(kUrlVariable);
    log::SetTrace(savedTrace_);
    log::SetDebug(savedDebug_);
  }

  void Configure(int64_t account, const std::string& key, const std::string& dir) {
    auto config = std::make_shared<settings::Config>();
    config->GeoIPAccount = account;
    config->GeoIPKey = key;
    config->BrimtaGeoIPDBPath = dir;
    store_.Replace(config);
  }
  Status UpdateGeoIP() const { return sources::UpdateGeoIP(store_, downloads_); }
  void ScheduleGeoip() const { sources::ScheduleGeoip(store_, downloads_); }
  std::string Db(std::string_view edition) const { return fmt::format("{}/{}.mmdb", dir_, edition); }
  std::string ServiceLog() const { return ReadFile(paths::ServiceLog()); }
  // The database files and the lock file, nothing left over.
  std::set<std::string> CleanListing() const {
    return {"GeoLite2-ASN.mmdb", "GeoLite2-City.mmdb", "GeoLite2-Country.mmdb", "geoipupdate.lock"};
  }

  testing::PrivateRoot root_;
  testing::TestCa ca_;
  testing::ScopedCaFile caFile_{ca_.ca()};
  testing::ScopedNoProxyEnv noProxy_;
  MaxmindServer server_{&ca_};
  std::string dir_ = root_.at("/srv/GeoIP");
  settings::Store store_{{}};
  Downloader downloads_{store_, {}};
  bool savedDebug_ = false;
  bool savedTrace_ = false;
};

TEST_F(GeoIPUpdateTest, WritesTheConfigurationFileAndInstallsIntoTheCleanedDirectory) {
  struct Case {
    std::string setting;  // BrimtaGeoIPDBPath
    // Expected text of the fourth line of the configuration file (DatabaseDirectory); line7 below
    // is that of the seventh (LockFile).
    std::string line4;
    std::string line7;
    std::string installedIn;
  };
  const std::string fallback = paths::GeoIPDbDefault();
  // The file carries the setting as it was written, while the databases go to the cleaned path.
  // With "//sub/../" after dir_, the lock line gets "/geoipupdate.lock" added to the raw text,
  // giving "//sub/..//geoipupdate.lock"; cleaning drops the doubled slash and cancels "sub"
  // against "..", which leaves dir_. An empty setting falls back to the default directory in both
  // places.
  const Case cases[] = {
      {"", fallback, fallback + "/geoipupdate.lock", fallback},
      {dir_ + "/", dir_ + "/", dir_ + "//geoipupdate.lock", dir_},
      {dir_ + "//sub/../", dir_ + "//sub/../", dir_ + "//sub/..//geoipupdate.lock", dir_},
  };
  // An earlier, readable file is replaced by one only the owner reads.
  WriteFile(paths::GeoIPConf(), "old content\n");
  ::chmod(paths::GeoIPConf().c_str(), 0644);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // The second and third cases install into the same directory. Without this removal, files left
    // by the second would let the third pass even if it installed nothing.
    fs::remove_all(c.installedIn);
    Configure(kAccount, kKey, c.setting);
    ASSERT_TRUE(UpdateGeoIP().ok());
    // Compared byte for byte, so the order of the options counts, and so does the missing line
    // feed after the last one.
    EXPECT_EQ(ReadFile(paths::GeoIPConf()),
              fmt::format("AccountID 123456\n"
                          "LicenseKey {}\n"
                          "EditionIDs GeoLite2-City GeoLite2-Country GeoLite2-ASN\n"
                          "DatabaseDirectory {}\n"
                          "Host updates.maxmind.com\n"
                          "PreserveFileTimes 0\n"
                          "LockFile {}",
                          kKey, c.line4, c.line7));
    struct stat st {};
    ASSERT_EQ(::stat(paths::GeoIPConf().c_str(), &st), 0);
    // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, and
    // drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (std::string_view edition : kGeoIPEditions) {
      EXPECT_EQ(ReadFile(fmt::format("{}/{}.mmdb", c.installedIn, edition)), Content(edition, 1));
    }
  }
  EXPECT_EQ(Listing(root_.at("/etc")), (std::set<std::string>{"GeoIP.conf", "resolv.conf"}))
      << "no temporary left";
}

TEST(GeoIPCleanPath, RemovesRedundantElements) {
  // In "/a/./b/../c/" the "." vanishes, ".." cancels "b" and the end slash goes, leaving "/a/c". A
  // ".." with nothing left to cancel is dropped in a rooted path, but kept in a relative one: in
  // "a/../../b" the first ".." cancels "a" and the second stays, giving "../b". An empty result is
  // written as ".".
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/local/share/GeoIP/", "/usr/local/share/GeoIP"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/../c/", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"/", "/"},
      {"", "."},
      {"./", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST_F(GeoIPUpdateTest, MissingAccountOrKeyWritesNothingAndAsksNothing) {
  // The second case lacks both values and expects the account error, which fixes the order of the
  // checks: account first, then key.
  const struct {
    int64_t account;
    std::string key;
    std::string error;
  } cases[] = {
      {0, kKey, "Define the MaxMind Account first"},
      {0, "", "Define the MaxMind Account first"},
      {kAccount, "", "Set the MaxMind License key first"},
  };
  // The earlier file has to survive the refused runs, which shows that the checks come before the
  // configuration is written.
  WriteFile(paths::GeoIPConf(), "earlier file");
  for (const auto& c : cases) {
    Configure(c.account, c.key, dir_);
    Status status = UpdateGeoIP();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, c.error);
  }
  EXPECT_EQ(ReadFile(paths::GeoIPConf()), "earlier file");
  EXPECT_EQ(server_.Requests(kCountry), 0);
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(GeoIPUpdateTest, UnchangedDatabaseIsNotDownloadedAgain) {
  ASSERT_TRUE(UpdateGeoIP().ok());
  // With no file to take a digest of, the updater sends 32 zeros, as many digits as an MD5 has in
  // hex.
  EXPECT_EQ(server_.LastMd5(kCountry), "00000000000000000000000000000000") << "nothing installed yet";
  const ino_t first = Inode(Db(kCountry));
  ASSERT_TRUE(UpdateGeoIP().ok());
  for (std::string_view edition : kGeoIPEditions) {
    const std::string id(edition);
    // The second run still asks about each edition, hence two requests, but the service has sent
    // the body just once.
    EXPECT_EQ(server_.Requests(id), 2) << id;
    EXPECT_EQ(server_.Downloads(id), 1) << id;
    // The second request carries the digest of the installed file, that is of the unpacked content
    // and not of the gzip data sent over the wire.
    EXPECT_EQ(server_.LastMd5(id), MaxmindServer::Md5Hex(Content(edition, 1))) << id;
  }
  EXPECT_EQ(Inode(Db(kCountry)), first);
  EXPECT_EQ(Listing(dir_), CleanListing());
  // An upper bound, not an equality: how many requests really overlap depends on timing.
  EXPECT_LE(server_.MaxInFlight(), kGeoIPParallelism);
}

TEST_F(GeoIPUpdateTest, ChangedDatabaseReplacesTheOldOneByRename) {
  ASSERT_TRUE(UpdateGeoIP().ok());
  // A reader that opened the old file keeps reading it whole while the new one lands.
  UniqueFd reader(::open(Db(kCountry).c_str(), O_RDONLY | O_CLOEXEC));
  // The descriptor stays tied to the old inode after the name has moved to the new file. Had the
  // update rewritten the file in place, the new bytes would show up through this descriptor.
  ASSERT_TRUE(reader);
  // Larger than one decoding chunk, so the body is written in several pieces.
  const std::string changed = Content(kCountry, 2) + std::string(300000, 'z');
  server_.SetDatabase(kCountry, changed);
  ASSERT_TRUE(UpdateGeoIP().ok());
  EXPECT_EQ(ReadFile(Db(kCountry)), changed);
  const std::string old = Content(kCountry, 1);
  // Sixteen bytes more than the old content, so a file that had grown would show as longer instead
  // of being cut to a length that matches.
  std::string seen(old.size() + 16, '\0');
  const ssize_t n = ::pread(reader.get(), seen.data(), seen.size(), 0);
  ASSERT_GE(n, 0);
  // Cut to what was read; the unused zero bytes at the end would otherwise make the comparison
  // fail.
  seen.resize(static_cast<size_t>(n));
  EXPECT_EQ(seen, old);
  EXPECT_EQ(server_.Downloads(kCountry), 2);
  EXPECT_EQ(server_.Downloads("GeoLite2-City"), 1);
  EXPECT_EQ(Listing(dir_), CleanListing());
}

TEST_F(GeoIPUpdateTest, BrokenBodyLeavesTheOldFile) {
  const struct {
    Fault fault;
    std::string reason;  // part of the error; empty when it is libcurl's own text
  } cases[] = {
      {Fault::BadGzip, "gzip: "},
      {Fault::ShortGzip, "gzip: unexpected end of compressed data"},
      {Fault::Truncated, ""},
      {Fault::WrongMd5, "does not match the expected MD5"},
      {Fault::NoMd5, "no X-Database-MD5 header"},
  };
  ASSERT_TRUE(UpdateGeoIP().ok());
  // The service must have something new to send: an unchanged database is not downloaded, so there
  // would be no body for the fault to spoil.
  server_.SetDatabase(kCountry, Content(kCountry, 2));
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    server_.SetFault(kCountry, c.fault);
    Status status = UpdateGeoIP();
    ASSERT_FALSE(status.ok());
    // The text goes straight to GeoLite2-Country because the other two editions are unchanged and
    // cause no error of their own.
    EXPECT_TRUE(status.error().text.starts_with("Error retrieving updates: GeoLite2-Country: "))
        << status.error().text;
    // An empty reason is found at position 0, so for Truncated this check passes whatever the
    // text, and the prefix above is what counts.
    EXPECT_NE(status.error().text.find(c.reason), std::string::npos) << status.error().text;
    EXPECT_EQ(ReadFile(Db(kCountry)), Content(kCountry, 1));
    EXPECT_EQ(Listing(dir_), CleanListing());
  }
  // With the fault gone, the same version 2 installs, so the failed runs left nothing behind that
  // blocks a later one.
  server_.SetFault(kCountry, Fault::None);
  ASSERT_TRUE(UpdateGeoIP().ok());
  EXPECT_EQ(ReadFile(Db(kCountry)), Content(kCountry, 2));
}

TEST_F(GeoIPUpdateTest, BrokenFirstDownloadInstallsNothing) {
  server_.SetFault(kCountry, Fault::ShortGzip);
  // One failed edition makes the whole run an error, even though the others are installed.
  ASSERT_FALSE(UpdateGeoIP().ok());
  EXPECT_FALSE(fs::exists(Db(kCountry)));
  EXPECT_EQ(ReadFile(Db("GeoLite2-ASN")), Content("GeoLite2-ASN", 1)) << "the other editions still land";
}

TEST_F(GeoIPUpdateTest, ServiceErrorsAreReportedWithoutTheKey) {
  const struct {
    std::string name;
    std::function<void(MaxmindServer&)> arrange;
    std::string error;
  } cases[] = {
      {"server failure", [](MaxmindServer& s) { s.SetFault(kCountry, Fault::ServerError); },
       "GeoLite2-Country: received HTTP status code 500: Internal failure."},
      {"refused key", [](MaxmindServer& s) { s.SetCredentials(kAccount, "another-key"); },
       "GeoLite2-City: received HTTP status code 401: Your account ID or license key could not be "
       "authenticated."},
      {"unknown edition", [](MaxmindServer& s) { s.RemoveDatabase("GeoLite2-ASN"); },
       "GeoLite2-ASN: received HTTP status code 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so a fault, a changed key or a removed edition doesn't reach the
    // next one. The URL variable has to be set again, as it still names the server before.
    MaxmindServer server(&ca_);
    ASSERT_TRUE(server.ok());
    setenv(kUrlVariable, server.BaseUrl().c_str(), 1);
    server.SetCredentials(kAccount, kKey);
    for (std::string_view edition : kGeoIPEditions)
      server.SetDatabase(std::string(edition), Content(edition, 1));
    // Runs after the good defaults are in place, so each case differs from a working service in
    // one point.
    c.arrange(server);
    Status status = UpdateGeoIP();
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().text.starts_with("Error retrieving updates: ")) << status.error().text;
    EXPECT_NE(status.error().text.find(c.error), std::string::npos) << status.error().text;
    // In the refused case it is the service that expects another key. The updater still sends
    // kKey, so kKey is the text to look for in all three cases.
    EXPECT_EQ(status.error().text.find(kKey), std::string::npos);
  }
}

TEST_F(GeoIPUpdateTest, UnreachableServiceIsAnError) {
  // Port 1 on the loopback address, where no server is expected to listen, so connecting fails at
  // once. That hits all editions, and the message starts with GeoLite2-City, the first in the
  // list.
  setenv(kUrlVariable, "https://127.0.0.1:1", 1);
  Status status = UpdateGeoIP();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().text.starts_with("Error retrieving updates: GeoLite2-City: "))
      << status.error().text;
}

TEST_F(GeoIPUpdateTest, CertificateFromAnotherAuthorityIsRefusedBeforeTheKeyIsSent) {
  testing::TestCa other;
  // Until the end of the test the updater accepts certificates of the other CA, while server_
  // still presents one signed by ca_.
  testing::ScopedCaFile foreign(other.ca());
  Status status = UpdateGeoIP();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().text.find("certificate"), std::string::npos) << status.error().text;
  // The TLS handshake fails before any HTTP request is sent, so the service counts none and the
  // key stays on this side.
  EXPECT_EQ(server_.Requests(kCountry), 0);
  EXPECT_FALSE(fs::exists(Db(kCountry)));
}

TEST_F(GeoIPUpdateTest, HeldLockStopsTheRun) {
  // The updater creates this directory itself in other tests; here it must exist earlier, for the
  // lock file to be opened in it.
  fs::create_directories(dir_);
  UniqueFd holder(::open((dir_ + "/geoipupdate.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(holder);
  // A flock belongs to the open file, not to the process, so the updater's own open of the same
  // path conflicts with this one and the test can play a second updater. LOCK_NB makes a lock that
  // is already taken a failure instead of a hang.
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  Status status = UpdateGeoIP();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().text.find("is held by another update"), std::string::npos) << status.error().text;
  EXPECT_EQ(server_.Requests(kCountry), 0);
  // Closing the only descriptor releases the lock. The file itself stays, which shows that the
  // lock and not the file's existence stops a run.
  holder.Close();
  EXPECT_TRUE(UpdateGeoIP().ok());
}

TEST_F(GeoIPUpdateTest, LineBreakInTheKeyIsRefused) {
  // The configuration file holds one option per line, so the text after the line break would
  // become a Host option of its own.
  Configure(kAccount, "abc\nHost evil.example", dir_);
  Status status = UpdateGeoIP();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().text.starts_with(
      fmt::format("Initialization {} failed with error ", paths::GeoIPConf())))
      << status.error().text;
  EXPECT_FALSE(fs::exists(paths::GeoIPConf()));
  EXPECT_EQ(server_.Requests(kCountry), 0);
}

TEST_F(GeoIPUpdateTest, DebugAndTraceOutputNeverShowTheKey) {
  log::SetDebug(true);
  log::SetTrace(true);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(log::OpenLogs(*store_.Current()));
  const bool ok = UpdateGeoIP().ok();
  server_.SetCredentials(kAccount, "another-key");
  const bool refused = !UpdateGeoIP().ok();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(refused);
  for (std::string_view text :
       {"Initialize configuration...", "Initialize Update Client...", "Running updates",
        "Running updates Done...", "Performing update request to "}) {
    EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
  }
  EXPECT_NE(out.find("\"edition_id\":\"GeoLite2-Country\""), std::string::npos) << out;
  EXPECT_EQ(err.find(kKey), std::string::npos) << err;
  EXPECT_EQ(out.find(kKey), std::string::npos) << out;
  EXPECT_EQ(ServiceLog().find(kKey), std::string::npos);
}

TEST_F(GeoIPUpdateTest, ScheduledRunLogsItsOutcome) {
  ScheduleGeoip();
  EXPECT_NE(ServiceLog().find("\"message\":\"Update GeoIP database success\""), std::string::npos)
      << ServiceLog();
  EXPECT_NE(ServiceLog().find("\"level\":\"info\""), std::string::npos) << ServiceLog();

  fs::remove(paths::ServiceLog());
  ASSERT_TRUE(log::OpenLogs(*store_.Current()));
  Configure(kAccount, "", dir_);
  ScheduleGeoip();
  const std::string logged = ServiceLog();
  EXPECT_NE(logged.find("\"level\":\"error\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("Set the MaxMind License key first"), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"message\":\"Update GeoIP failed\""), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Update GeoIP database success"), std::string::npos) << logged;
}

TEST(GeoIPUpdaterConfig, ReadsTheFileAndRefusesWhatItCannotHonour) {
  testing::PrivateRoot root;
  const std::string path = root.at("/etc/GeoIP.conf");
  // Each refused text departs from a valid one in a single place. An edition ID becomes part of a
  // file name, so "../etc" would lead out of the database directory.
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"# comment\n\nAccountID 7\nLicenseKey k\nEditionIDs A-1  B\n", ""},
      {"AccountID 7\nLicenseKey k\nEditionIDs A\nProxy 10.0.0.1\n", "unknown option Proxy on line 4"},
      {"AccountID x7\nLicenseKey k\nEditionIDs A\n", "invalid AccountID on line 1"},
      {"AccountID 7\nEditionIDs A\n", "the LicenseKey option is required"},
      {"AccountID 7\nLicenseKey k\nEditionIDs ../etc\n", "invalid edition ID ../etc on line 3"},
      {"AccountID 7\nLicenseKey k\nEditionIDs A\nPreserveFileTimes 2\n",
       "invalid PreserveFileTimes on line 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(path, c.text);
    auto config = NewGeoIPUpdaterConfig({path, "", 2, false, false});
    if (!c.error.empty()) {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(config.ok()) << config.error().text;
    EXPECT_EQ(config->accountID, 7);
    // The two spaces between "A-1" and "B" count as one separator and yield no empty ID.
    EXPECT_EQ(config->editionIDs, (std::vector<std::string>{"A-1", "B"}));
    // The accepted text names neither a directory nor a host, so both come from the defaults.
    EXPECT_EQ(config->databaseDirectory, paths::GeoIPDbDefault());
    EXPECT_EQ(config->host, kMaxMindHost);
  }
  auto missing = NewGeoIPUpdaterConfig({root.at("/etc/none.conf"), "", 2, false, false});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("none.conf"), std::string::npos);
}

}  // namespace
}  // namespace dz::sources
