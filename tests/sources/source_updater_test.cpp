// The source updater against the real local database, real files and the list server:
// which sources are due, unchanged versus changed lists, failures that keep the previous
// source file, and the cache reload after a run that changed something.
#include "sources/source_updater.h"
#include "app/reload.h"
#include "app/runtime.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>

#include "base/fileutil.h"
#include "base/unique_fd.h"
#include "engine/engine.h"
#include "fakes/list_server.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "sources/downloader.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::sources {
namespace {

namespace fs = std::filesystem;
using testing::ListServer;
using testing::ReadFile;
using testing::WriteFile;

// Two entries and one comment line, so a record count taken from this list is 2.
constexpr char kList[] = "1.2.3.4\n5.6.7.0/24\n# comment\n";
// The tests look for this text in the service log to learn whether the caches were reloaded.
constexpr char kReloadLine[] = "Flushing memory database";

// Names created in or moved into a directory while the watch lives.
class DirWatch {
 public:
  // Without IN_NONBLOCK the read loop in Names would hang once all events are consumed, instead of
  // ending.
  explicit DirWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // inotify can only watch a path that exists, so the directory is made first.
    fs::create_directories(dir);
    // Both events are needed: IN_CREATE reports files written in place, IN_MOVED_TO those renamed
    // into the directory.
    EXPECT_GE(::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO), 0) << dir;
  }
  // Drains the queue, so a second call returns only names that arrived since the first.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    // The bytes are read as inotify_event records, so the buffer needs that type's alignment.
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) names.emplace_back(event->name);
        // Records vary in size: a fixed header plus len bytes of name with NUL padding. Stepping
        // by the header size alone would land inside a name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  UniqueFd fd_;
};

// One datasources row as stored.
struct Row {
  std::string md5;
  int64_t updated = 0;
  int64_t records = 0;
};

// A fresh private root with open logs, a created local database, a fresh runtime (default
// settings, a short exchange limit for its downloads) and a list server; the debug switch
// is restored after.
class SourceUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    log::SetDebug(false);
    fs::create_directories(root_.at("/var/log"));
    ASSERT_NE(rt_, nullptr);
    ASSERT_TRUE(log::OpenLogs(*rt_->settings().Current()));
    ASSERT_TRUE(CreateDB().ok());
    ASSERT_TRUE(server_.ok());
    now_ = std::time(nullptr);
  }
  void TearDown() override { log::SetDebug(savedDebug_); }

  static app::Runtime::Options Options() {
    app::Runtime::Options options;
    options.downloads.exchange = std::chrono::milliseconds(1500);
    return options;
  }

  // Adds the source and returns its ID.
  int64_t Add(const std::string& url) {
    // AddSource returns only a status, so the new ID is found by looking for the URL, field 3, in
    // the listing.
    EXPECT_TRUE(AddSource(url).ok());
    auto rows = ListSources();
    EXPECT_TRUE(rows.ok());
    for (const auto& row : *rows) {
      auto fields = SplitSourceRow(row);
      if (fields[3] == url) return std::stoll(fields[0]);
    }
    ADD_FAILURE() << url << " not listed";
    return 0;
  }
  // Opens its own connection and binds the values to the placeholders. A failed ASSERT leaves only
  // this helper; the calling test goes on.
  void Exec(const std::string& sql, std::initializer_list<SqlValue> params) {
    auto db = SqliteDb::Open(paths::LocalDb());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->Exec(sql, params).ok()) << sql;
  }
  // Writes the stamp directly to give a source a chosen age, which updating it through the store
  // would not allow.
  void Stamp(int64_t id, int64_t updated) {
    Exec("UPDATE datasources SET updated=? WHERE ID=?", {updated, id});
  }
  void StoreMd5(int64_t id, const std::string& md5) {
    Exec("UPDATE datasources SET localmd5=? WHERE ID=?", {std::string_view(md5), id});
  }
  Row Read(int64_t id) {
    auto rows = ListSources();
    EXPECT_TRUE(rows.ok());
    for (const auto& row : *rows) {
      auto fields = SplitSourceRow(row);
      // The row text holds records in field 5 and the stamp in field 6, while Row lists them the
      // other way round, hence the swapped indexes.
      if (std::stoll(fields[0]) == id) return {fields[4], std::stoll(fields[6]), std::stoll(fields[5])};
    }
    ADD_FAILURE() << "source " << id << " missing";
    return {};
  }
  // An installed list is named by the bare source ID, with no extension.
  std::string SourceFile(int64_t id) const { return paths::SourcesDir() + "/" + std::to_string(id); }
  std::string ServiceLog() const { return ReadFile(root_.at("/var/log/dizidodurozava-service.log")); }
  bool Logged(std::string_view level, std::string_view message) const {
    std::istringstream lines(ServiceLog());
    const std::string wantLevel = "\"level\":\"" + std::string(level) + "\"";
    // The message is quoted the way the logger quotes it and must close the log line, so this
    // matches a whole message and not just its beginning.
    const std::string wantMessage = "\"message\":" + log::JsonQuote(message) + "}";
    for (std::string line; std::getline(lines, line);) {
      if (line.find(wantLevel) != std::string::npos && line.ends_with(wantMessage)) return true;
    }
    return false;
  }
  bool Reloaded() const { return ServiceLog().find(kReloadLine) != std::string::npos; }

  // One run with standard output and standard error captured.
  std::string Run() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    UpdateSources(rt_->engine(), rt_->downloads(), [this] { app::ReloadDatabases(*rt_); });
    (void)::testing::internal::GetCapturedStderr();
    return ::testing::internal::GetCapturedStdout();
  }

  testing::PrivateRoot root_;
  testing::ScopedNoProxyEnv noProxyEnv_;
  ListServer server_;
  std::unique_ptr<app::Runtime> rt_ = testing::MakeRuntime(app::Runtime::Mode::Inline, Options());
  int64_t now_ = 0;
  bool savedDebug_ = false;
};

TEST_F(SourceUpdaterTest, FetchesOnlyDueSources) {
  struct Case {
    std::string name;
    int64_t updated;  // 0 = never
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"never.txt", 0, true},
      {"seconds.txt", now_ - 20, true},
      {"ten.txt", now_ - 10 * 60, false},
      {"twentynine.txt", now_ - 29 * 60 - 30, false},
      {"thirty.txt", now_ - 30 * 60, true},
      {"future.txt", now_ + 10 * 60, true},
  };
  for (const auto& c : cases) {
    server_.Set("/" + c.name, ListServer::Body(kList));
    Stamp(Add(server_.Url("/" + c.name)), c.updated);
  }
  log::SetDebug(true);
  const std::string out = Run();
  for (const auto& c : cases) EXPECT_EQ(server_.Requests("/" + c.name), c.fetched ? 1 : 0) << c.name;
  EXPECT_TRUE(Logged("info", "Checking 6 sources"));
  EXPECT_NE(out.find("Updated on: " + TimeStampToDateStr(now_ - 600) + "/10mn SKIP\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Checking: id:1 Updated on: Not Updated/0mn Enabled:1, url:" +
                     server_.Url("/never.txt") + "\n"),
            std::string::npos)
      << out;
}

TEST_F(SourceUpdaterTest, DisabledAndRblSourcesAreNeverDownloaded) {
  server_.Set("/off.txt", ListServer::Body(kList));
  const int64_t off = Add(server_.Url("/off.txt"));
  ASSERT_TRUE(SetSourceEnabled(off, 0).ok());
  Add("rbl://zen.example.org");
  log::SetDebug(true);
  const std::string out = Run();
  EXPECT_EQ(server_.Requests("/off.txt"), 0);
  EXPECT_EQ(out.find("rbl://"), std::string::npos) << "rbl sources are skipped without a word: " << out;
  EXPECT_NE(out.find("Enabled:0"), std::string::npos) << out;
  EXPECT_FALSE(Reloaded());
}

TEST_F(SourceUpdaterTest, NewSourceIsInstalledAndCachesReloaded) {
  server_.Set("/lists/new.txt", ListServer::Body(kList));
  const int64_t id = Add(server_.Url("/lists/new.txt"));
  Run();
  EXPECT_EQ(ReadFile(SourceFile(id)), kList);
  EXPECT_EQ(ReadFile(paths::DownloadDir() + "/new.txt"), kList);
  const Row row = Read(id);
  EXPECT_EQ(row.md5, *FileMD5(SourceFile(id)));
  EXPECT_GE(row.updated, now_);
  EXPECT_EQ(row.records, 0);
  EXPECT_TRUE(Logged("info", "Success updating source new.txt (" + FileHumanSize(SourceFile(id)) + ")"));
  EXPECT_TRUE(Logged("info", "1 updated sources, refresh caches and databases"));
  EXPECT_TRUE(Reloaded());
  EXPECT_TRUE(rt_->engine().sources().Get("1.2.3.4").ok()) << "the reload loads the new list";
}

// A load running beside the update deletes every file of the sources directory not named
// by a source ID, so nothing else may ever appear there, not even for a moment.
TEST_F(SourceUpdaterTest, ListsEnterTheSourcesDirectoryOnlyUnderTheirId) {
  server_.Set("/new.txt", ListServer::Body(kList));
  server_.Set("/changed.txt", ListServer::Body(kList));
  const int64_t fresh = Add(server_.Url("/new.txt"));
  const int64_t changed = Add(server_.Url("/changed.txt"));
  // This MD5 does not match the served list, so the second source takes the replacement path while
  // the first one takes the path for a new file.
  StoreMd5(changed, "0123456789abcdef0123456789abcdef");
  WriteFile(SourceFile(changed), "9.9.9.9\n");
  // Started after the old file is written, so only names that the run itself creates are recorded.
  DirWatch watch(paths::SourcesDir());
  Run();
  std::vector<std::string> names = watch.Names();
  std::sort(names.begin(), names.end());
  // Comparing the whole list also catches a temporary name or a second arrival of the same file,
  // not just a missing ID.
  EXPECT_EQ(names, (std::vector<std::string>{std::to_string(fresh), std::to_string(changed)}));
  EXPECT_EQ(ReadFile(SourceFile(fresh)), kList);
  EXPECT_EQ(ReadFile(SourceFile(changed)), kList);
  std::vector<std::string> downloads;
  for (const auto& entry : fs::directory_iterator(paths::DownloadDir())) {
    downloads.push_back(entry.path().filename().string());
  }
  std::sort(downloads.begin(), downloads.end());
  EXPECT_EQ(downloads, (std::vector<std::string>{"changed.txt", "new.txt"})) << "no copy left behind";
}

TEST_F(SourceUpdaterTest, UnchangedListIsRestampedAndCountedWithoutReload) {
  server_.Set("/same.txt", ListServer::Body(kList));
  const int64_t id = Add(server_.Url("/same.txt"));
  // FileMD5 works on a path, so the same bytes are written to a probe file to get the MD5 the
  // download will have.
  WriteFile(paths::DownloadDir() + "/probe", kList);
  StoreMd5(id, *FileMD5(paths::DownloadDir() + "/probe"));
  // An hour is past the 30-minute mark, so the source is due and the list is really requested.
  Stamp(id, now_ - 3600);
  // Different bytes under the source ID prove the file is left alone.
  WriteFile(SourceFile(id), "9.9.9.9\n");
  Run();
  EXPECT_EQ(server_.Requests("/same.txt"), 1);
  EXPECT_EQ(ReadFile(SourceFile(id)), "9.9.9.9\n");
  const Row row = Read(id);
  EXPECT_GE(row.updated, now_);
  // The count comes from the downloaded list, which has two entries; the file under the source ID
  // has only one.
  EXPECT_EQ(row.records, 2);
  EXPECT_FALSE(Reloaded());
}

TEST_F(SourceUpdaterTest, ChangedListReplacesTheSourceFile) {
  server_.Set("/changed.txt", ListServer::Body(kList));
  const int64_t id = Add(server_.Url("/changed.txt"));
  StoreMd5(id, "0123456789abcdef0123456789abcdef");
  // 45 minutes makes the source due, and the MD5 stored above differs from the served list, so the
  // old file has to give way.
  Stamp(id, now_ - 45 * 60);
  WriteFile(SourceFile(id), "9.9.9.9\n");
  Run();
  EXPECT_EQ(ReadFile(SourceFile(id)), kList);
  EXPECT_EQ(Read(id).md5, *FileMD5(SourceFile(id)));
  EXPECT_TRUE(Reloaded());
}

TEST_F(SourceUpdaterTest, MissingSourceFileIsRestoredEvenWhenUnchanged) {
  server_.Set("/lost.txt", ListServer::Body(kList));
  const int64_t id = Add(server_.Url("/lost.txt"));
  WriteFile(paths::DownloadDir() + "/probe", kList);
  // The stored MD5 matches the list, so only the absent file under the ID can cause the install
  // and the reload.
  StoreMd5(id, *FileMD5(paths::DownloadDir() + "/probe"));
  Run();
  EXPECT_EQ(ReadFile(SourceFile(id)), kList);
  EXPECT_TRUE(Reloaded());
}

// A failed download logs its error, keeps the previous source file and its stamp, and
// leaves the next sources to run.
TEST_F(SourceUpdaterTest, FailedDownloadsKeepThePreviousSourceFile) {
  struct Case {
    std::string path;
    ListServer::Route route;
    std::string error;  // start of the logged error
  };
  auto shortBody = ListServer::Of(ListServer::Kind::ShortBody);
  shortBody.length = 500;
  shortBody.body = "7.7.7.7\n";
  const std::vector<Case> cases = {
      {"/gone.txt", ListServer::Of(ListServer::Kind::Body),
       "Failed to retrieve file information: Status code: 404 Not Found"},
      {"/broken.txt", ListServer::Body("err", 500), "Failed to retrieve file information: Status code: 500"},
      {"/short.txt", shortBody, "Failed to copy response body to file:"},
      {"/stall.txt", ListServer::Of(ListServer::Kind::SlowHeaders), ""},
      {"/loop.txt", ListServer::RedirectTo("/loop.txt"), ""},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    if (c.path != "/gone.txt") server_.Set(c.path, c.route);
    ids.push_back(Add(server_.Url(c.path)));
    StoreMd5(ids.back(), "0123456789abcdef0123456789abcdef");
    WriteFile(SourceFile(ids.back()), "previous " + c.path + "\n");
  }
  server_.Set("/good.txt", ListServer::Body(kList));
  const int64_t good = Add(server_.Url("/good.txt"));
  log::SetDebug(true);
  const std::string out = Run();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string prefix = "Download failed " + server_.Url(cases[i].path) + " " + cases[i].error;
    EXPECT_NE(ServiceLog().find(prefix), std::string::npos) << prefix;
    EXPECT_NE(out.find(prefix), std::string::npos) << out;
    EXPECT_EQ(ReadFile(SourceFile(ids[i])), "previous " + cases[i].path + "\n");
    EXPECT_EQ(Read(ids[i]).updated, 0) << cases[i].path;
  }
  EXPECT_TRUE(Logged("info", "Download failed " + server_.Url("/gone.txt") +
                                 " Failed to retrieve file information: Status code: 404 Not Found"));
  EXPECT_EQ(ReadFile(SourceFile(good)), kList);
  EXPECT_TRUE(Logged("info", "1 updated sources, refresh caches and databases"));
}

TEST_F(SourceUpdaterTest, RunWithOnlyFailuresDoesNotReload) {
  // No route is set for this path, so the only source of the run fails.
  const int64_t id = Add(server_.Url("/absent.txt"));
  Run();
  EXPECT_EQ(Read(id).updated, 0);
  EXPECT_FALSE(fs::exists(SourceFile(id)));
  EXPECT_FALSE(Reloaded());
}

// The updater never works from part of the list: the rows read before a failure are
// not fetched either.
TEST_F(SourceUpdaterTest, AFailedListingEndsTheRun) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  server_.Set("/listed.txt", ListServer::Body(kList));
  const std::vector<Case> cases = {
      {"unreadable row",
       [&] {
         // Leaves url NULL, which makes the listing fail when it reaches this row.
         Exec("INSERT INTO datasources (ressourcename) VALUES ('no url')", {});
         // A higher ID, read before the broken row.
         ASSERT_TRUE(AddSource(server_.Url("/listed.txt")).ok());
       }},
      {"unreadable database",
       [] {
         fs::remove(paths::LocalDb());
         fs::create_directories(paths::LocalDb());  // a directory where the database file belongs
       }},
  };
  // The cases build on each other: the second replaces the database that the first one spoiled, so
  // their order matters.
  for (const auto& c : cases) {
    c.spoil();
    const std::string out = Run();
    EXPECT_TRUE(out.starts_with("Panic: Unable to list ressources ")) << c.name << ": " << out;
  }
  // The valid source has the higher ID and was read before the failure, yet it must not be
  // requested; the log must not even announce a check.
  EXPECT_EQ(server_.Requests("/listed.txt"), 0);
  EXPECT_EQ(ServiceLog().find("Checking "), std::string::npos);
}

}  // namespace
}  // namespace dz::sources
