// Settings store against real files under a private root and a real memcached.
#include "platform/settings.h"

#include "app/reload.h"

#include <libmemcached/memcached.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/memcache.h"
#include "platform/paths.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::settings {
namespace {

namespace fs = std::filesystem;

// Ten digits, five symbols and 52 letters make 67 characters. The API key tests check against this
// set, so it has to match what the generator draws from.
constexpr std::string_view kAlphabet = "0123456789-_@=#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Gives 0 when the file cannot be examined, so a missing file fails a comparison with 0600 or
// 0644. The mask keeps the setuid, setgid and sticky bits, so an unexpected one shows up too.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Connecting proves that a server is listening, which the mere existence of the socket file would
// not.
bool CanConnect(const std::string& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. The address was zeroed above, so the path
  // stays terminated.
  socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The memcached every test talks to: the one the test script started, or our own.
class Memcached {
 public:
  static void Start() {
    // With a shared server, pid_ stays -1 and dir_ stays empty, and that is how Stop knows there
    // is nothing of ours to kill or remove.
    if (const char* shared = std::getenv("DIZIDODUROZAVA_TEST_MEMCACHED"); shared && *shared) {
      socket_ = shared;
      return;
    }
    // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
    // holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "dzmc.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/mc.sock";
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::execlp("memcached", "memcached", "-s", socket_.c_str(), "-u", "root", "-U", "0",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polls up to 500 times with 10 ms between tries, about five seconds in all, because the child
    // needs time to create its socket.
    for (int i = 0; i < 500 && !CanConnect(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(CanConnect(socket_)) << "memcached did not start on " << socket_;
  }

  static void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // a throwaway server: its slow graceful stop buys nothing
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    // Checked apart from the process id, since the directory exists even when the fork failed.
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  static const std::string& Socket() { return socket_; }

  // Takes the item's full name, prefix included, and talks to the server directly, so it works
  // even after a test has removed the link in its private root.
  static void Delete(const std::string& key) {
    memcached_st* client = memcached_create(nullptr);
    memcached_server_add_unix_socket(client, socket_.c_str());
    memcached_delete(client, key.data(), key.size(), 0);
    memcached_free(client);
  }

 private:
  static inline std::string socket_;
  static inline std::string dir_;
  static inline pid_t pid_ = -1;
};

class SettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Memcached::Start(); }
  static void TearDownTestSuite() { Memcached::Stop(); }

  void SetUp() override {
    ASSERT_TRUE(sources::CreateDB().ok());  // the host's local database, as installed
    fs::create_directories(root_.at("/var/run"));
    fs::create_symlink(Memcached::Socket(), paths::MemcachedSocket());
  }

  void TearDown() override {
    for (const std::string& item : items_) Memcached::Delete(item);
  }

  // What the host's software does: fill the read key "SET:"+key of a setting.
  void HostStores(const std::string& key, const std::string& value) {
    items_.push_back("SET:" + key);
    ASSERT_TRUE(memcache::Set(paths::MemcachedSocket(), "SET:" + key, value));
  }

  // The item under the write key of a setting, forgotten after the test.
  std::string Mirrored(const std::string& key) {
    items_.push_back("SET:SET:" + key);
    return memcache::Get(paths::MemcachedSocket(), "SET:SET:" + key);
  }

  // Removes the link only. The server and its items stay, and TearDown can still delete them.
  void DropMemcachedLink() { fs::remove(paths::MemcachedSocket()); }

  std::string File(const std::string& key) const { return paths::SettingFile(key); }

  dz::testing::PrivateRoot root_;
  std::vector<std::string> items_;
  // Files only: the command line, or a host without memcached.
  Store store_{{}};
  // Asks memcached first and mirrors writes there: the daemon on a host with memcached.
  Store mirrored_{{.mirrored = true}};
};

// The whole text must be a number once the surrounding blanks are gone: "12abc" gives 0, not 12. A
// value one past the 64-bit limit also gives 0 and is not clamped to the limit.
TEST(SettingsParse, StrToIntTrimsAndTurnsEveryFailureIntoZero) {
  struct Case {
    std::string_view text;
    int64_t value;
  };
  const Case cases[] = {
      {"  30\n", 30},
      {"abc", 0},
      {"", 0},
      {" \t\n", 0},
      {"+7", 7},
      {"-3", -3},
      {"12abc", 0},
      {"1 2", 0},
      {"+-5", 0},
      {"--5", 0},
      {"-", 0},
      {"0x10", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(StrToInt64(c.text), c.value) << "'" << c.text << "'";

  EXPECT_EQ(StrToInt(" 42\n"), 42);
  EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
  // One more than INT32_MAX. It would fit in 64 bits, but the narrower function gives 0 and does
  // not wrap to a negative number.
  EXPECT_EQ(StrToInt("2147483648"), 0);
}

TEST_F(SettingsTest, ReadsTrimmedFilesAndTreatsMissingAsUnset) {
  root_.setSetting("DzTestTrimInt", "  30\n");
  root_.setSetting("DzTestBadInt", "abc");
  root_.setSetting("DzTestTrimText", "  two words \n");

  EXPECT_EQ(store_.GET_INFO_INT("DzTestTrimInt"), 30);
  EXPECT_EQ(store_.GET_INFO_INT("DzTestBadInt"), 0);
  EXPECT_EQ(store_.GET_INFO_STR("DzTestTrimText"), "two words");
  EXPECT_EQ(store_.GET_INFO_STR("DzTestMissing"), "");
  EXPECT_EQ(store_.GET_INFO_INT("DzTestMissing"), 0);
}

TEST_F(SettingsTest, IntegerReadKeyInMemcachedWinsOverTheFileEvenWhenNotANumber) {
  root_.setSetting("DzTestIntOverride", "12");
  // Integers ask memcached whether the store mirrors or not.
  for (const Store* store : {&store_, &mirrored_}) {
    SCOPED_TRACE(store == &mirrored_ ? "mirrored store" : "store without mirror");
    Memcached::Delete("SET:DzTestIntOverride");
    EXPECT_EQ(store->GET_INFO_INT("DzTestIntOverride"), 12);

    HostStores("DzTestIntOverride", "abc");
    EXPECT_EQ(store->GET_INFO_INT("DzTestIntOverride"), 0);

    HostStores("DzTestIntOverride", " 40\n");
    EXPECT_EQ(store->GET_INFO_INT("DzTestIntOverride"), 40);
  }
}

TEST_F(SettingsTest, TextReadKeyIsConsultedOnlyWhileMemcachedIsPresent) {
  root_.setSetting("DzTestTextOverride", "from-file");
  HostStores("DzTestTextOverride", "  from-memcached ");

  EXPECT_EQ(store_.GET_INFO_STR("DzTestTextOverride"), "from-file");
  EXPECT_EQ(mirrored_.GET_INFO_STR("DzTestTextOverride"), "  from-memcached ");  // untrimmed

  HostStores("DzTestTextOverride", "");
  EXPECT_EQ(mirrored_.GET_INFO_STR("DzTestTextOverride"), "from-file");
}

TEST_F(SettingsTest, TextWriteMirrorsUnderTheWriteKeyAndIsNeverReadBack) {
  ASSERT_TRUE(mirrored_.SET_INFO_STR("DzTestMirror", "v1"));

  EXPECT_EQ(root_.setting("DzTestMirror"), "v1");
  EXPECT_EQ(Mirrored("DzTestMirror"), "v1");
  EXPECT_EQ(memcache::Get(paths::MemcachedSocket(), "SET:DzTestMirror"), "");

  // Reads go to the file (or the read key), not to what this program mirrored.
  root_.setSetting("DzTestMirror", "v2");
  EXPECT_EQ(mirrored_.GET_INFO_STR("DzTestMirror"), "v2");

  ASSERT_TRUE(mirrored_.SET_INFO_INT("DzTestMirrorInt", -5));
  EXPECT_EQ(root_.setting("DzTestMirrorInt"), "-5");
  EXPECT_EQ(Mirrored("DzTestMirrorInt"), "-5");
}

TEST_F(SettingsTest, NothingIsMirroredWhileMemcachedIsAbsent) {
  ASSERT_TRUE(store_.SET_INFO_STR("DzTestNoMirror", "x"));
  ASSERT_TRUE(store_.SET_INFO_INT("DzTestNoMirrorInt", 3));
  EXPECT_EQ(Mirrored("DzTestNoMirror"), "");
  EXPECT_EQ(Mirrored("DzTestNoMirrorInt"), "");
}

TEST_F(SettingsTest, SecretsAreNeverMirroredAndAlwaysLeftPrivate) {
  const mode_t previous = ::umask(022);
  for (const char* key :
       {"DizidoDUrozavaProxMoxPass", "DizidoDUrozavaFortigateUser", "DizidoDUrozavaPfSenseAPIKEY", "GeoIPKey",
        "DizidoDUrozavaHTTPApi", "DizidoDUrozavaCrowdSecKey", "DizidoDUrozavaCrowdSecPassword"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(IsSecretKey(key));
    ASSERT_TRUE(mirrored_.SET_INFO_STR(key, "new-secret"));
    EXPECT_EQ(ModeOf(File(key)), 0600);

    // An existing readable file is tightened and its longer old content replaced.
    ASSERT_EQ(::chmod(File(key).c_str(), 0644), 0);
    root_.setSetting(key, "a-much-longer-old-secret");
    ASSERT_TRUE(mirrored_.SET_INFO_STR(key, "s3cret"));
    EXPECT_EQ(ModeOf(File(key)), 0600);
    EXPECT_EQ(root_.setting(key), "s3cret");
    EXPECT_EQ(Mirrored(key), "");
  }
  ::umask(previous);
}

TEST_F(SettingsTest, PlainFilesAreCreated0644AndKeepAnExistingMode) {
  const mode_t previous = ::umask(022);
  ASSERT_TRUE(store_.SET_INFO_STR("DzTestMode", "a"));
  EXPECT_EQ(ModeOf(File("DzTestMode")), 0644);
  EXPECT_EQ(ModeOf(paths::SettingsDir()), 0755);
  EXPECT_EQ(ModeOf(root_.at("/etc")), 0755);

  ASSERT_EQ(::chmod(File("DzTestMode").c_str(), 0640), 0);
  ASSERT_TRUE(store_.SET_INFO_INT("DzTestMode", 7));
  EXPECT_EQ(ModeOf(File("DzTestMode")), 0640);
  EXPECT_EQ(root_.setting("DzTestMode"), "7");
  ::umask(previous);
}

TEST_F(SettingsTest, WritesIntoAMissingDirectory) {
  // Only text writes create the directory; an integer write there fails and says so.
  EXPECT_FALSE(store_.SET_INFO_INT("DzTestLostInt", 42));
  EXPECT_FALSE(fs::exists(paths::SettingsDir()));

  dz::testing::WriteFile(root_.at("/etc/brimta-postfix"), "not a directory");
  EXPECT_FALSE(store_.SET_INFO_STR("DzTestText", "x"));
  EXPECT_FALSE(store_.SET_INFO_INT("DzTestLostInt", 42));
}

TEST_F(SettingsTest, KeysThatLeaveTheDirectoryAreRefused) {
  dz::testing::WriteFile(root_.at("/etc/brimta-postfix/settings/outside"), "9");
  EXPECT_EQ(store_.GET_INFO_INT("../outside"), 0);
  EXPECT_FALSE(store_.SET_INFO_STR("../outside", "x"));
  EXPECT_FALSE(store_.SET_INFO_STR("", "x"));
  EXPECT_FALSE(store_.SET_INFO_STR("with blank", "x"));
  EXPECT_FALSE(store_.SET_INFO_INT("../outside", 1));
  EXPECT_EQ(dz::testing::ReadFile(root_.at("/etc/brimta-postfix/settings/outside")), "9");
}

TEST_F(SettingsTest, ReadsFallBackToTheFileWhenMemcachedIsUnreachable) {
  root_.setSetting("DzTestFallbackInt", "12");
  root_.setSetting("DzTestFallbackText", "file");
  const std::string socket = paths::MemcachedSocket();

  DropMemcachedLink();  // no socket at all
  EXPECT_EQ(mirrored_.GET_INFO_INT("DzTestFallbackInt"), 12);
  EXPECT_EQ(mirrored_.GET_INFO_STR("DzTestFallbackText"), "file");
  EXPECT_FALSE(memcache::Set(socket, "SET:DzTestFallbackText", "x"));
  EXPECT_TRUE(mirrored_.SET_INFO_STR("DzTestFallbackText", "written"));

  dz::testing::WriteFile(socket, "");  // a stale file where the socket should be
  EXPECT_EQ(mirrored_.GET_INFO_INT("DzTestFallbackInt"), 12);
  fs::remove(socket);

  // A server that takes the connection but never answers.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  EXPECT_EQ(mirrored_.GET_INFO_INT("DzTestFallbackInt"), 12);
  EXPECT_EQ(mirrored_.GET_INFO_STR("DzTestFallbackText"), "written");
  ::close(fd);
}

TEST_F(SettingsTest, FirstLoadAppliesDefaultsAndStoresThreeValues) {
  store_.LoadMemConfig();
  std::shared_ptr<const Config> c = store_.Current();

  EXPECT_EQ(c->DizidoDUrozavaSyslogUDPPort, 5514);
  EXPECT_EQ(c->LogsRotateDefaultSizeRotation, 100);
  EXPECT_EQ(c->DizidoDUrozavaDNSTimeOut, 5);
  EXPECT_EQ(c->DizidoDUrozavaPacketTimeOut, 4);
  EXPECT_EQ(c->DizidoDUrozavaUpdateSchedule, 0);
  EXPECT_EQ(c->DizidoDUrozavaIpSetObject, "");
  EXPECT_EQ(c->DizidoDUrozavaIpSetTimeout, 30);
  EXPECT_EQ(c->DizidoDUrozavaFortigateMethod, "src");
  EXPECT_EQ(c->DizidoDUrozavaFortigateTTL, 30);
  EXPECT_EQ(c->DizidoDUrozavaFortigateDummy, "10.1.254.254");
  EXPECT_EQ(c->DizidoDUrozavaFortigateSchedule, 30);
  EXPECT_EQ(c->DizidoDUrozavaGeoIPSchedule, 2);
  EXPECT_EQ(c->DizidoDUrozavaLogFlowPath, paths::FlowLogDefault());
  EXPECT_EQ(c->DizidoDUrozavaMaxBufferRecords, 1000000);
  EXPECT_EQ(c->DizidoDUrozavaMaxBufferTTL, 5);
  EXPECT_EQ(c->DizidoDUrozavaMaxBufferLife, 15);
  EXPECT_EQ(c->DizidoDUrozavaHTTPInterface, "lo");
  EXPECT_EQ(c->DizidoDUrozavaHTTPApiWhite, "127.0.0.1");
  EXPECT_EQ(c->DizidoDUrozavaPfSenseTTL, 30);
  EXPECT_EQ(c->BrimtaGeoIPAllow, "all");
  EXPECT_EQ(c->BrimtaGeoIPDeny, "none");
  EXPECT_EQ(c->BrimtaGeoIPDBPath, paths::GeoIPDbDefault());
  EXPECT_EQ(c->DizidoDUrozavaResolvConf, paths::ResolvConfDefault());

  // The three write-backs.
  ASSERT_EQ(c->DizidoDUrozavaHTTPApi.size(), 8u);
  EXPECT_EQ(c->DizidoDUrozavaHTTPApi.find_first_not_of(kAlphabet), std::string::npos);
  EXPECT_EQ(root_.setting("DizidoDUrozavaHTTPApi"), c->DizidoDUrozavaHTTPApi);
  EXPECT_EQ(ModeOf(File("DizidoDUrozavaHTTPApi")), 0600);
  EXPECT_GT(c->DizidoDUrozavaHTTPPort, 0);
  EXPECT_EQ(root_.setting("DizidoDUrozavaHTTPPort"), std::to_string(c->DizidoDUrozavaHTTPPort));
  EXPECT_EQ(c->DizidoDUrozavaProxMoxSched, 15);
  EXPECT_EQ(root_.setting("DizidoDUrozavaProxMoxSched"), "15");

  // Defaults stay in memory: nothing else was written.
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(paths::SettingsDir())) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"DizidoDUrozavaHTTPApi", "DizidoDUrozavaHTTPPort",
                                          "DizidoDUrozavaProxMoxSched"}));

  // A second load keeps what the first one stored.
  store_.LoadMemConfig();
  std::shared_ptr<const Config> again = store_.Current();
  EXPECT_EQ(again->DizidoDUrozavaHTTPApi, c->DizidoDUrozavaHTTPApi);
  EXPECT_EQ(again->DizidoDUrozavaHTTPPort, c->DizidoDUrozavaHTTPPort);
  EXPECT_EQ(again->DizidoDUrozavaProxMoxSched, 15);
}

TEST_F(SettingsTest, StoredValuesReplaceDefaults) {
  root_.setSetting("DizidoDUrozavaHTTPApi", "Key@1234\n");
  root_.setSetting("DizidoDUrozavaHTTPPort", "8085");
  root_.setSetting("DizidoDUrozavaProxMoxSched", "60");
  root_.setSetting("DizidoDUrozavaSyslogUDPPort", "6514");
  root_.setSetting("DizidoDUrozavaFortigateMethod", "dst");
  root_.setSetting("DizidoDUrozavaResolvConf", "/srv/resolv.conf");
  root_.setSetting("GeoIPAccount", "123456");
  root_.setSetting("DizidoDUrozavaFortigateVdom", "file-vdom");
  HostStores("DizidoDUrozavaFortigateVdom", "host-vdom");

  mirrored_.LoadMemConfig();
  std::shared_ptr<const Config> c = mirrored_.Current();
  EXPECT_EQ(c->DizidoDUrozavaHTTPApi, "Key@1234");
  EXPECT_EQ(c->DizidoDUrozavaHTTPPort, 8085);
  EXPECT_EQ(c->DizidoDUrozavaProxMoxSched, 60);
  EXPECT_EQ(c->DizidoDUrozavaSyslogUDPPort, 6514);
  EXPECT_EQ(c->DizidoDUrozavaFortigateMethod, "dst");
  EXPECT_EQ(c->DizidoDUrozavaResolvConf, "/srv/resolv.conf");
  EXPECT_EQ(c->GeoIPAccount, 123456);
  EXPECT_EQ(c->DizidoDUrozavaFortigateVdom, "host-vdom");
  EXPECT_EQ(root_.setting("DizidoDUrozavaHTTPApi"), "Key@1234\n");
  EXPECT_EQ(root_.setting("DizidoDUrozavaHTTPPort"), "8085");
}

TEST_F(SettingsTest, PacketTimeOutIsDefaultedThenRaisedToTwo) {
  struct Case {
    std::string stored;
    int64_t loaded;
  };
  for (const Case& c : {Case{"0", 4}, Case{"1", 2}, Case{"-3", 2}, Case{"7", 7}, Case{"abc", 4}}) {
    root_.setSetting("DizidoDUrozavaPacketTimeOut", c.stored);
    store_.LoadMemConfig();
    EXPECT_EQ(store_.Current()->DizidoDUrozavaPacketTimeOut, c.loaded) << "stored " << c.stored;
  }
}

TEST_F(SettingsTest, ShortTextsFallBackToTheirDefaults) {
  root_.setSetting("DizidoDUrozavaHTTPInterface", "l");
  root_.setSetting("DizidoDUrozavaLogFlowPath", "ab");
  root_.setSetting("DizidoDUrozavaResolvConf", "ab");
  store_.LoadMemConfig();
  EXPECT_EQ(store_.Current()->DizidoDUrozavaHTTPInterface, "lo");
  EXPECT_EQ(store_.Current()->DizidoDUrozavaLogFlowPath, paths::FlowLogDefault());
  EXPECT_EQ(store_.Current()->DizidoDUrozavaResolvConf, paths::ResolvConfDefault());
  EXPECT_EQ(root_.setting("DizidoDUrozavaLogFlowPath"), "ab");

  root_.setSetting("DizidoDUrozavaHTTPInterface", "br0");
  root_.setSetting("DizidoDUrozavaLogFlowPath", "/a/flow.log");
  store_.LoadMemConfig();
  EXPECT_EQ(store_.Current()->DizidoDUrozavaHTTPInterface, "br0");
  EXPECT_EQ(store_.Current()->DizidoDUrozavaLogFlowPath, "/a/flow.log");
}

TEST_F(SettingsTest, CrowdSecFeedSwitchesTheInMemoryIpsetOnly) {
  root_.setSetting("DizidoDUrozavaIpSetObject", "hostset");
  store_.LoadMemConfig();
  EXPECT_EQ(store_.Current()->DizidoDUrozavaIpSetObject, "hostset");

  root_.setSetting("CrowdSecCyberCrimeIPfeed", "1");
  store_.LoadMemConfig();
  EXPECT_EQ(store_.Current()->DizidoDUrozavaIpSetObject, "crowdsec-blacklists");
  EXPECT_EQ(root_.setting("DizidoDUrozavaIpSetObject"), "hostset");
}

TEST_F(SettingsTest, DebugModeReportsTheIpsetChoiceAndTheEndOfTheLoad) {
  const std::unique_ptr<app::Runtime> rt = dz::testing::MakeRuntime();
  ASSERT_NE(rt, nullptr);
  root_.setSetting("CrowdSecCyberCrimeIPfeed", "1");
  ::testing::internal::CaptureStderr();
  store_.LoadMemConfig();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  log::SetDebug(true);
  // In debug mode the logs go to the console, whatever an earlier test opened.
  ASSERT_TRUE(log::OpenLogs(*store_.Current()));
  ::testing::internal::CaptureStderr();
  dz::app::LoadSettings(*rt);  // the settings, then the tables derived from them
  const std::string err = ::testing::internal::GetCapturedStderr();
  log::SetDebug(false);
  const size_t choice = err.find("CrowdSecCyberCrimeIPfeed=1 DizidoDUrozavaIpSetObject=crowdsec-blacklists");
  ASSERT_NE(choice, std::string::npos) << err;
  EXPECT_NE(err.find("Loading configuration done...", choice), std::string::npos) << err;
}

TEST_F(SettingsTest, SnapshotIsReplacedWholeAndUpdatesAreNotLost) {
  ASSERT_NE(store_.Current(), nullptr);
  root_.setSetting("DizidoDUrozavaProxMoxTTL", "0");
  store_.LoadMemConfig();
  std::shared_ptr<const Config> before = store_.Current();

  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) store_.Update([](Config& c) { ++c.DizidoDUrozavaProxMoxTTL; });
    });
  }
  for (auto& w : writers) w.join();

  EXPECT_EQ(store_.Current()->DizidoDUrozavaProxMoxTTL, kThreads * kEach);
  EXPECT_EQ(store_.Current()->DizidoDUrozavaHTTPApi, before->DizidoDUrozavaHTTPApi);
  EXPECT_EQ(before->DizidoDUrozavaProxMoxTTL, 0);  // an old snapshot never changes
}

TEST_F(SettingsTest, AnUnreadableSettingLeavesTheSnapshotAndTheStoreAsTheyWere) {
  fs::create_directories(root_.at("/var/log"));
  ASSERT_TRUE(log::OpenLogs(*store_.Current()));
  fs::create_directories(File("DizidoDUrozavaIpSetObject"));  // read(2) fails: EISDIR

  // A first load that cannot read: nothing loaded, nothing generated and stored.
  const std::shared_ptr<const Config> empty = store_.Current();
  Status failed = store_.TryLoadMemConfig();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text.find("cannot read setting DizidoDUrozavaIpSetObject"), std::string::npos)
      << failed.error().text;
  EXPECT_FALSE(store_.Loaded());
  EXPECT_EQ(store_.Current(), empty);
  EXPECT_FALSE(root_.hasSetting("DizidoDUrozavaHTTPApi"));
  EXPECT_FALSE(root_.hasSetting("DizidoDUrozavaHTTPPort"));
  EXPECT_FALSE(root_.hasSetting("DizidoDUrozavaProxMoxSched"));

  // A later one keeps the settings in force and says so once.
  fs::remove(File("DizidoDUrozavaIpSetObject"));
  root_.setSetting("DizidoDUrozavaSyslogUDPPort", "6514");
  ASSERT_TRUE(store_.TryLoadMemConfig().ok());
  const std::shared_ptr<const Config> loaded = store_.Current();
  fs::create_directories(File("DizidoDUrozavaIpSetObject"));
  root_.setSetting("DizidoDUrozavaSyslogUDPPort", "7514");
  store_.LoadMemConfig();
  EXPECT_TRUE(store_.Loaded());
  EXPECT_EQ(store_.Current(), loaded);
  EXPECT_EQ(store_.Current()->DizidoDUrozavaSyslogUDPPort, 6514);
  EXPECT_EQ(dz::testing::CountLogLines(dz::testing::ReadFile(paths::ServiceLog()), "error",
                                       "Cannot read the settings, the previous ones stay in force"),
            1);
}

// Each store has its own snapshot, load state and switches: a second store of the run
// sees the first one's only by adopting them.
TEST_F(SettingsTest, StoresShareSettingsOnlyByAdopting) {
  root_.setSetting("DizidoDUrozavaSyslogUDPPort", "6514");
  EXPECT_FALSE(store_.Loaded());
  ASSERT_TRUE(store_.TryLoadMemConfig().ok());
  EXPECT_TRUE(store_.Loaded());
  store_.switches.force = true;
  store_.switches.downloadHeaders = true;
  store_.switches.importLimit = 25;

  Store other({});
  EXPECT_FALSE(other.Loaded());
  EXPECT_EQ(other.Current()->DizidoDUrozavaSyslogUDPPort, 0);
  EXPECT_FALSE(other.switches.force);

  other.Adopt(store_);
  EXPECT_TRUE(other.Loaded());
  EXPECT_EQ(other.Current(), store_.Current());
  EXPECT_TRUE(other.switches.force);
  EXPECT_FALSE(other.switches.fortigateVerbose);
  EXPECT_TRUE(other.switches.downloadHeaders);
  EXPECT_EQ(other.switches.importLimit, 25);

  // What one changes afterwards stays its own.
  other.Update([](Config& c) { c.DizidoDUrozavaSyslogUDPPort = 7514; });
  other.switches.importLimit = 3;
  EXPECT_EQ(store_.Current()->DizidoDUrozavaSyslogUDPPort, 6514);
  EXPECT_EQ(store_.switches.importLimit, 25);
}

TEST(SettingsApiKey, DrawsEightCharactersFromTheWholeAlphabet) {
  std::set<char> seen;
  // With even draws, the chance that a given character never appears in 16000 is (66/67)^16000,
  // roughly e^-240, so a gap points to the generator and not to bad luck.
  for (int i = 0; i < 2000; ++i) {
    std::string key = GenerateApiKey();
    ASSERT_EQ(key.size(), 8u);
    ASSERT_EQ(key.find_first_not_of(kAlphabet), std::string::npos) << key;
    seen.insert(key.begin(), key.end());
  }
  // 16000 draws: each of the 67 characters is expected about 240 times.
  EXPECT_EQ(seen.size(), kAlphabet.size());
}

}  // namespace
}  // namespace dz::settings
