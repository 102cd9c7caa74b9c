// Faults of the settings store while commands and the daemon use it: a read-only
// settings directory, and a memcached that is missing, never answers, answers half a
// reply, or goes away under a running daemon. Reads must fall back to the files, writes
// must still land in them, and nothing may wait for good.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "app/reload.h"
#include "app/runtime.h"
#include "fault/fault_util.h"
#include "platform/fd_pressure.h"
#include "platform/log.h"
#include "platform/memcache.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far above the 100 ms limits of the memcached client: only a call that waits for good
// (or for a library default of seconds) goes past it.
constexpr auto kNeverBlocks = 5s;

// Runs the call on a thread of its own and gives its result, or nothing when it is still
// running after the limit (the thread is then left behind).
template <class F>
auto Bounded(F call) -> std::optional<decltype(call())> {
  using T = decltype(call());
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  std::thread([done, call] { done->set_value(call()); }).detach();
  if (result.wait_for(kNeverBlocks) != std::future_status::ready) return std::nullopt;
  return result.get();
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A memcached stand-in on a Unix socket: it takes every connection, reads the request
// and answers with the given bytes only ("{key}" becomes the key asked for), never
// finishing the reply and never closing.
class StuckMemcached {
 public:
  StuckMemcached(const std::string& socketPath, std::string reply) : reply_(std::move(reply)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
    fs::create_directories(fs::path(socketPath).parent_path());
    ok_ = listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listen_, 64) == 0 && ::pipe2(wake_, O_CLOEXEC) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~StuckMemcached() {
    if (thread_.joinable()) {
      (void)::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : clients_) ::close(fd);
    for (int fd : closed_) ::close(fd);
    for (int fd : {listen_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return ok_; }

 private:
  void Serve() {
    std::set<int> answered;
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) clients_.push_back(client);
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          // The client gave up: stop polling it, keep it open as a stuck server would.
          std::erase(clients_, fds[i].fd);
          closed_.push_back(fds[i].fd);
          continue;
        }
        if (!answered.insert(fds[i].fd).second) continue;
        std::string answer = Answer(std::string(buf, static_cast<size_t>(n)));
        // The client may have given up already: a lost answer must not end the test.
        if (!answer.empty()) (void)::send(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
  }
  std::string Answer(const std::string& request) const {
    std::string key;
    if (request.starts_with("get ")) key = request.substr(4, request.find('\r') - 4);
    std::string answer = reply_;
    for (size_t at; (at = answer.find("{key}")) != std::string::npos;) answer.replace(at, 5, key);
    return answer;
  }

  std::string reply_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  bool ok_ = false;
  std::vector<int> clients_;
  std::vector<int> closed_;
  std::thread thread_;
};

class SettingsFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sources::CreateDB().ok());
    fs::create_directories(root.at("/var/log"));
    fs::create_directories(root.at("/var/run"));
  }
  void TearDown() override { setenv("DIZIDODUROZAVA_ROOT", root.path().c_str(), 1); }
  std::string SettingsDir() const { return root.at("/etc/brimta-postfix/settings/Daemons"); }
  // Mounts the settings directory read-only in a namespace of its own.
  void ReadOnlySettings() {
    const std::string dir = Quoted(SettingsDir());
    sandbox_.emplace(root.at("/sandbox"),
                     "mount --bind " + dir + " " + dir + "\nmount -o remount,bind,ro " + dir);
    ASSERT_EQ(sandbox_->failure(), "");
  }

  PrivateRoot root;
  std::optional<MountSandbox> sandbox_;
};

TEST_F(SettingsFaultTest, ReadOnlyDirectoryRefusesWritesAndStillReads) {
  root.setSetting("DizidoDUrozavaInterface", "eth7");
  root.setSetting("LogsRotateDefaultSizeRotation", "5");
  root.setSetting("DizidoDUrozavaHTTPApi", "k3y-k3y!");
  ReadOnlySettings();
  const std::set<std::string> before = Listing(SettingsDir());
  setenv("DIZIDODUROZAVA_ROOT", sandbox_->View(root.path()).c_str(), 1);

  settings::Store store({});
  EXPECT_FALSE(store.SET_INFO_STR("DizidoDUrozavaInterface", "eth9"));
  EXPECT_FALSE(store.SET_INFO_STR("DizidoDUrozavaHTTPApi", "other-key"));
  EXPECT_FALSE(store.SET_INFO_STR("DizidoDUrozavaFortigateVdom", "root"));
  EXPECT_FALSE(store.SET_INFO_INT("LogsRotateDefaultSizeRotation", 9));
  EXPECT_FALSE(store.SET_INFO_INT("DizidoDUrozavaDisablePCAP", 1));

  EXPECT_EQ(store.GET_INFO_STR("DizidoDUrozavaInterface"), "eth7");
  EXPECT_EQ(store.GET_INFO_INT("LogsRotateDefaultSizeRotation"), 5);
  EXPECT_EQ(store.GET_INFO_STR("DizidoDUrozavaHTTPApi"), "k3y-k3y!");

  // The load's write-backs fail, but the process gets its defaults all the same.
  store.LoadMemConfig();
  auto cfg = store.Current();
  EXPECT_EQ(cfg->LogsRotateDefaultSizeRotation, 5);
  EXPECT_EQ(cfg->DizidoDUrozavaHTTPApi, "k3y-k3y!");
  EXPECT_GT(cfg->DizidoDUrozavaHTTPPort, 0);
  EXPECT_EQ(cfg->DizidoDUrozavaProxMoxSched, 15);
  EXPECT_EQ(Listing(SettingsDir()), before);
  EXPECT_EQ(root.setting("DizidoDUrozavaInterface"), "eth7");
}

// A setting that exists but cannot be read says nothing about its value. A reload that
// meets one keeps the settings, tables and data in force, writes nothing back (no new
// REST key), and says so in one line.
TEST_F(SettingsFaultTest, UnreadableSettingsAbandonTheReload) {
  struct Case {
    const char* name;
    // Makes the settings unreadable for the reload, runs it and says what went wrong in
    // the snapshot ("" when it stayed whole).
    std::function<std::string(const PrivateRoot&)> reload;
  };
  const std::unique_ptr<app::Runtime> fresh = MakeRuntime();
  ASSERT_NE(fresh, nullptr);
  app::Runtime& reloaded = *fresh;
  const auto unchanged = [&reloaded](const std::shared_ptr<const settings::Config>& before) -> std::string {
    if (reloaded.settings().Current() != before) return "the snapshot was replaced";
    return "";
  };
  const auto directoryInPlaceOf = [unchanged, &reloaded](const char* key) {
    return [unchanged, key, &reloaded](const PrivateRoot& root) {
      const std::string file = root.at("/etc/brimta-postfix/settings/Daemons/") + key;
      fs::remove(file);
      fs::create_directory(file);
      auto before = reloaded.settings().Current();
      app::Reload(reloaded);
      return unchanged(before);
    };
  };
  const Case cases[] = {
      {"a setting file that is a directory", directoryInPlaceOf("DizidoDUrozavaDNSTimeOut")},
      {"the resolver setting, read last, a directory", directoryInPlaceOf("DizidoDUrozavaResolvConf")},
      {"descriptors used up",
       [unchanged, &reloaded](const PrivateRoot&) {
         const int status = RunInChild([unchanged, &reloaded] {
           auto before = reloaded.settings().Current();
           FdPressure pressure;
           app::Reload(reloaded);
           return unchanged(before).empty() ? 0 : 1;
         });
         return status == 0 ? std::string() : "the child ended with status " + std::to_string(status);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(root.at("/var/log"))) fs::remove_all(entry.path());
    fs::remove_all(SettingsDir());
    root.setSetting("DizidoDUrozavaHTTPApi", "k3y-k3y!");
    root.setSetting("DizidoDUrozavaHTTPPort", "8089");
    root.setSetting("LogsRotateDefaultSizeRotation", "5");
    ASSERT_TRUE(log::OpenLogs(*reloaded.settings().Current()));
    ASSERT_TRUE(app::TryLoadSettings(reloaded).ok());
    // What a reload that reads would take up: a new threshold, and no key at all.
    root.setSetting("LogsRotateDefaultSizeRotation", "9");
    root.setSetting("DizidoDUrozavaHTTPApi", "");

    EXPECT_EQ(c.reload(root), "");

    auto cfg = reloaded.settings().Current();
    EXPECT_EQ(cfg->LogsRotateDefaultSizeRotation, 5);
    EXPECT_EQ(cfg->DizidoDUrozavaHTTPApi, "k3y-k3y!");
    EXPECT_EQ(root.setting("DizidoDUrozavaHTTPApi"), "") << "no new key written";
    EXPECT_EQ(root.setting("DizidoDUrozavaHTTPPort"), "8089");
    const std::string serviceLog = ReadFile(root.at("/var/log/dizidodurozava-service.log"));
    EXPECT_EQ(CountLogLines(serviceLog, "error", "Cannot read the settings, reload abandoned"), 1)
        << serviceLog;
    EXPECT_EQ(serviceLog.find("Flushing memory database"), std::string::npos) << "the data stays loaded";
  }
}

// The first load of a process run that cannot read the settings ends it, rather than
// let it run on empty values (a new REST key, no interface, no backends).
TEST_F(SettingsFaultTest, UnreadableSettingsEndTheProcessAtItsFirstLoad) {
  root.setSetting("DizidoDUrozavaHTTPApi", "k3y-k3y!");
  fs::create_directory(SettingsDir() + "/DizidoDUrozavaDNSTimeOut");
  const RunResult run = RunBinary({"-h"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("Cannot read the settings"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("DizidoDUrozavaDNSTimeOut"), std::string::npos) << run.err;
  EXPECT_EQ(root.setting("DizidoDUrozavaHTTPApi"), "k3y-k3y!");
  EXPECT_FALSE(root.hasSetting("DizidoDUrozavaHTTPPort")) << "nothing written back";
}

TEST_F(SettingsFaultTest, CommandsOnAReadOnlyDirectory) {
  root.setSetting("DizidoDUrozavaInterface", "nosuchif0");
  root.setSetting("LogsRotateDefaultSizeRotation", "5");
  ReadOnlySettings();
  const std::set<std::string> before = Listing(SettingsDir());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outHas, errHas, errLacks;
  };
  // A failed write is reported in place of its confirmation. A setting group still shows
  // its report, holding what the store kept, and ends with 0; a command that only stores
  // one value fails.
  const Case cases[] = {
      {{"-interface", "lo"}, 1, "Unable to set configuration: Listen interface [lo]\n", "", "Unable to save"},
      {{"-max-logsize", "7"},
       0,
       "Max Log size.....: 5MB",
       "Unable to save setting LogsRotateDefaultSizeRotation\n",
       "Max Log Size set to"},
      {{"-proxmox-host", "10.1.1.1:8006", "-proxmox-schedule", "20"},
       0,
       "ProxMox Mode.....: INACTIVE",
       "Unable to save setting DizidoDUrozavaProxMoxServer\nUnable to save setting "
       "DizidoDUrozavaProxMoxSched\n",
       "Set ProxMox"},
      {{"-disable-pcap"},
       1,
       "",
       "Unable to save setting DizidoDUrozavaDisablePCAP\n",
       "Disable Capture packets"},
      {{"-dns-timeout", "9"}, 1, "", "Unable to save setting DizidoDUrozavaDNSTimeOut\n", "Set DNS timeout"},
      {{"-current-config"}, 0, "Listen Interface.: nosuchif0", "", "Unable to save setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    RunResult r = RunChild(root.at("/cli"), sandbox_->Inside(Executable(c.args)));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.errLacks), std::string::npos) << r.err;
    // The generated REST key cannot be kept, and every run says so.
    EXPECT_NE(r.err.find("Cannot store the new REST API key"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Listing(SettingsDir()), before);
  EXPECT_EQ(root.setting("DizidoDUrozavaInterface"), "nosuchif0");
  EXPECT_EQ(root.setting("LogsRotateDefaultSizeRotation"), "5");
}

TEST_F(SettingsFaultTest, DaemonRunsOnAReadOnlyDirectory) {
  root.setSetting("DizidoDUrozavaInterface", "lo");
  root.setSetting("DizidoDUrozavaEnableHTTP", "1");
  ReadOnlySettings();
  const std::set<std::string> before = Listing(SettingsDir());

  ChildProcess d(root.at("/daemon"), sandbox_->Inside(Executable({"-debug"})));
  ASSERT_TRUE(d.WaitForErr("Listen REST API service on 127.0.0.1:")) << d.err();
  ASSERT_TRUE(d.WaitForErr("Starting Update Schedule thread..")) << d.err();
  ::kill(d.pid(), SIGHUP);
  ASSERT_TRUE(d.WaitForErr("Loading databases...")) << d.err();
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.err();
  EXPECT_EQ(d.err().find("Unable to start the REST API service"), std::string::npos) << d.err();
  EXPECT_EQ(Listing(SettingsDir()), before);
}

// Each kind of stuck server, with a store that mirrors into memcached so that every read
// and write goes to it first.
TEST_F(SettingsFaultTest, StuckMemcachedNeverHoldsUpReadsOrWrites) {
  root.setSetting("DzFaultText", "from-file");
  root.setSetting("DzFaultInt", "12");
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // nullopt: no server, no socket
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"silent", ""},
      {"half a line", "VALU"},
      {"header without its value", "VALUE {key} 0 10\r\n12"},
  };
  // Shared with the calls, which may outlive the test when one is stuck.
  const auto store = std::make_shared<const settings::Store>(settings::Store::Options{.mirrored = true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(paths::MemcachedSocket());
    std::optional<StuckMemcached> server;
    if (c.reply) {
      server.emplace(paths::MemcachedSocket(), *c.reply);
      ASSERT_TRUE(server->ok());
    }
    EXPECT_EQ(Bounded([store] { return store->GET_INFO_STR("DzFaultText"); }), "from-file");
    EXPECT_EQ(Bounded([store] { return store->GET_INFO_INT("DzFaultInt"); }), 12);
    EXPECT_EQ(Bounded([store] { return store->SET_INFO_STR("DzFaultWritten", "text"); }), true);
    EXPECT_EQ(Bounded([store] { return store->SET_INFO_INT("DzFaultWrittenInt", 34); }), true);
    EXPECT_EQ(root.setting("DzFaultWritten"), "text");
    EXPECT_EQ(root.setting("DzFaultWrittenInt"), "34");
    fs::remove(paths::SettingFile("DzFaultWritten"));
    fs::remove(paths::SettingFile("DzFaultWrittenInt"));
  }
}

// Something on the memcached socket that answers a store with a line of another command
// (or none of the protocol's): the mirror write is lost, the file is written, and the
// process goes on. Run in a child, since the memcached client library may end it.
TEST_F(SettingsFaultTest, StrayAnswerToAStoreNeverEndsTheProcess) {
  root.setSetting("DzFaultInt", "12");
  for (const std::string reply : {"END\r\n", "OK\r\n", "DELETED\r\n", "42\r\n"}) {
    SCOPED_TRACE(reply);
    fs::remove(paths::MemcachedSocket());
    StuckMemcached server(paths::MemcachedSocket(), reply);
    ASSERT_TRUE(server.ok());
    EXPECT_EXIT(
        {
          const settings::Store store(settings::Store::Options{.mirrored = true});
          const bool read = store.GET_INFO_INT("DzFaultInt") == 12;
          const bool text = store.SET_INFO_STR("DzFaultWritten", "text");
          store.SET_INFO_INT("DzFaultWrittenInt", 34);
          std::_Exit(read && text ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(root.setting("DzFaultWritten"), "text");
    EXPECT_EQ(root.setting("DzFaultWrittenInt"), "34");
    fs::remove(paths::SettingFile("DzFaultWritten"));
    fs::remove(paths::SettingFile("DzFaultWrittenInt"));
  }
}

// Memcached installed but its server stuck: the start, a reload and the end all happen,
// each read paying at most its time-out.
TEST_F(SettingsFaultTest, DaemonWithAStuckMemcachedStartsReloadsAndStops) {
  root.setSetting("DizidoDUrozavaInterface", "lo");
  WriteFile(paths::MemcachedInitScript(), "#!/bin/sh\n");
  StuckMemcached server(paths::MemcachedSocket(), "");
  ASSERT_TRUE(server.ok());

  // Each read waits for memcached at most 100 ms in the daemon; the child waits 10.
  ::setenv("DIZIDODUROZAVA_TEST_MEMCACHED_TIMEOUT_MS", "10", 1);
  ChildProcess d(root.at("/daemon"), Executable({"-debug"}));
  ::unsetenv("DIZIDODUROZAVA_TEST_MEMCACHED_TIMEOUT_MS");
  ASSERT_TRUE(d.WaitForErr("Starting Update Schedule thread..", 60s)) << d.err();
  ::kill(d.pid(), SIGHUP);
  ASSERT_TRUE(d.WaitForErr("Loading databases...", 60s)) << d.err();
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(60s), 0) << d.err();
}

// The real server: the daemon starts from what memcached holds, and when memcached
// dies under it the reload falls back to the files.
TEST_F(SettingsFaultTest, RealMemcachedGoingAwayUnderARunningDaemon) {
  root.setSetting("DizidoDUrozavaInterface", "nosuchif0");
  root.setSetting("DizidoDUrozavaUpdateSchedule", "12");
  WriteFile(paths::MemcachedInitScript(), "#!/bin/sh\n");
  ChildProcess memcached(root.at("/memcached"),
                         {"memcached", "-s", paths::MemcachedSocket(), "-u", "root", "-U", "0"});
  // Under the key a mirrored store reads first.
  const auto mirror = [](const std::string& key, const std::string& value) {
    return memcache::Set(paths::MemcachedSocket(), "SET:" + key, value);
  };
  ASSERT_TRUE(WaitUntil([&] { return mirror("DizidoDUrozavaInterface", "lo"); }));
  ASSERT_TRUE(mirror("DizidoDUrozavaUpdateSchedule", "7"));

  RunResult report = RunChild(root.at("/cli"), Executable({"-current-config"}));
  EXPECT_NE(report.out.find("Update schedule..: 7mn"), std::string::npos) << report.out;
  ChildProcess d(root.at("/daemon"), Executable({"-debug"}));
  // The capture reads its interface on its own: memcached must still be there for it.
  ASSERT_TRUE(d.WaitForErr("PCAP Capture starting")) << d.err();
  EXPECT_NE(d.err().find("Set Update schedule set to each 7mn"), std::string::npos);

  ::kill(memcached.pid(), SIGKILL);
  memcached.Wait();
  ::kill(d.pid(), SIGHUP);
  ASSERT_TRUE(d.WaitForErr("Loading databases...")) << d.err();
  ::kill(d.pid(), SIGUSR1);
  ASSERT_TRUE(d.WaitForErr("Number of bad addresses found")) << d.err();
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.err();

  // A command run now reads the integer from its file again.
  report = RunChild(root.at("/cli"), Executable({"-current-config"}));
  EXPECT_EQ(report.status, 0);
  EXPECT_NE(report.out.find("Update schedule..: 12mn"), std::string::npos) << report.out;
}

}  // namespace
}  // namespace dz::testing
