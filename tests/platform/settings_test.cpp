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

#include "base/runflags.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::settings {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAlphabet = "0123456789-_@=#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool CanConnect(const std::string& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The memcached every test talks to: the one the test script started, or our own.
class Memcached {
 public:
  static void Start() {
    if (const char* shared = std::getenv("DIZIDODUROZAVA_TEST_MEMCACHED"); shared && *shared) {
      socket_ = shared;
      return;
    }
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
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  static const std::string& Socket() { return socket_; }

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
    SetMemcachedPresent(false);
    Replace(std::make_shared<const Config>());
    ASSERT_TRUE(sources::CreateDB().ok());  // the host's local database, as installed
    fs::create_directories(root_.at("/var/run"));
    fs::create_symlink(Memcached::Socket(), paths::MemcachedSocket());
  }

  void TearDown() override {
    SetMemcachedPresent(false);
    for (const std::string& item : items_) Memcached::Delete(item);
  }

  // What the host's software does: fill the read key "SET:"+key of a setting.
  void HostStores(const std::string& key, const std::string& value) {
    items_.push_back("SET:" + key);
    ASSERT_TRUE(memcache_set(key, value));
  }

  // The item under the write key of a setting, forgotten after the test.
  std::string Mirrored(const std::string& key) {
    items_.push_back("SET:SET:" + key);
    return memcache_get("SET:SET:" + key);
  }

  void DropMemcachedLink() { fs::remove(paths::MemcachedSocket()); }

  std::string File(const std::string& key) const { return paths::SettingFile(key); }

  dz::testing::PrivateRoot root_;
  std::vector<std::string> items_;
};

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
  EXPECT_EQ(StrToInt("2147483648"), 0);
}

TEST_F(SettingsTest, ReadsTrimmedFilesAndTreatsMissingAsUnset) {
  root_.setSetting("DzTestTrimInt", "  30\n");
  root_.setSetting("DzTestBadInt", "abc");
  root_.setSetting("DzTestTrimText", "  two words \n");

  EXPECT_EQ(GET_INFO_INT("DzTestTrimInt"), 30);
  EXPECT_EQ(GET_INFO_INT("DzTestBadInt"), 0);
  EXPECT_EQ(GET_INFO_STR("DzTestTrimText"), "two words");
  EXPECT_EQ(GET_INFO_STR("DzTestMissing"), "");
  EXPECT_EQ(GET_INFO_INT("DzTestMissing"), 0);
}

TEST_F(SettingsTest, IntegerReadKeyInMemcachedWinsOverTheFileEvenWhenNotANumber) {
  root_.setSetting("DzTestIntOverride", "12");
  ASSERT_FALSE(MemcachedPresent());
  EXPECT_EQ(GET_INFO_INT("DzTestIntOverride"), 12);

  HostStores("DzTestIntOverride", "abc");
  EXPECT_EQ(GET_INFO_INT("DzTestIntOverride"), 0);

  HostStores("DzTestIntOverride", " 40\n");
  EXPECT_EQ(GET_INFO_INT("DzTestIntOverride"), 40);
}

TEST_F(SettingsTest, TextReadKeyIsConsultedOnlyWhileMemcachedIsPresent) {
  root_.setSetting("DzTestTextOverride", "from-file");
  HostStores("DzTestTextOverride", "  from-memcached ");

  EXPECT_EQ(GET_INFO_STR("DzTestTextOverride"), "from-file");
  SetMemcachedPresent(true);
  EXPECT_EQ(GET_INFO_STR("DzTestTextOverride"), "  from-memcached ");  // untrimmed

  HostStores("DzTestTextOverride", "");
  EXPECT_EQ(GET_INFO_STR("DzTestTextOverride"), "from-file");
}

TEST_F(SettingsTest, TextWriteMirrorsUnderTheWriteKeyAndIsNeverReadBack) {
  SetMemcachedPresent(true);
  ASSERT_TRUE(SET_INFO_STR("DzTestMirror", "v1"));

  EXPECT_EQ(root_.setting("DzTestMirror"), "v1");
  EXPECT_EQ(Mirrored("DzTestMirror"), "v1");
  EXPECT_EQ(memcache_get("SET:DzTestMirror"), "");

  // Reads go to the file (or the read key), not to what this program mirrored.
  root_.setSetting("DzTestMirror", "v2");
  EXPECT_EQ(GET_INFO_STR("DzTestMirror"), "v2");

  ASSERT_TRUE(SET_INFO_INT("DzTestMirrorInt", -5));
  EXPECT_EQ(root_.setting("DzTestMirrorInt"), "-5");
  EXPECT_EQ(Mirrored("DzTestMirrorInt"), "-5");
}

TEST_F(SettingsTest, NothingIsMirroredWhileMemcachedIsAbsent) {
  ASSERT_TRUE(SET_INFO_STR("DzTestNoMirror", "x"));
  ASSERT_TRUE(SET_INFO_INT("DzTestNoMirrorInt", 3));
  EXPECT_EQ(Mirrored("DzTestNoMirror"), "");
  EXPECT_EQ(Mirrored("DzTestNoMirrorInt"), "");
}

TEST_F(SettingsTest, SecretsAreNeverMirroredAndAlwaysLeftPrivate) {
  const mode_t previous = ::umask(022);
  SetMemcachedPresent(true);
  for (const char* key : {"DizidoDUrozavaProxMoxPass", "DizidoDUrozavaFortigateUser",
                          "DizidoDUrozavaPfSenseAPIKEY", "GeoIPKey", "DizidoDUrozavaHTTPApi"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(IsSecretKey(key));
    ASSERT_TRUE(SET_INFO_STR(key, "new-secret"));
    EXPECT_EQ(ModeOf(File(key)), 0600);

    // An existing readable file is tightened and its longer old content replaced.
    ASSERT_EQ(::chmod(File(key).c_str(), 0644), 0);
    root_.setSetting(key, "a-much-longer-old-secret");
    ASSERT_TRUE(SET_INFO_STR(key, "s3cret"));
    EXPECT_EQ(ModeOf(File(key)), 0600);
    EXPECT_EQ(root_.setting(key), "s3cret");
    EXPECT_EQ(Mirrored(key), "");
  }
  ::umask(previous);
}

TEST_F(SettingsTest, PlainFilesAreCreated0644AndKeepAnExistingMode) {
  const mode_t previous = ::umask(022);
  ASSERT_TRUE(SET_INFO_STR("DzTestMode", "a"));
  EXPECT_EQ(ModeOf(File("DzTestMode")), 0644);
  EXPECT_EQ(ModeOf(paths::SettingsDir()), 0755);
  EXPECT_EQ(ModeOf(root_.at("/etc")), 0755);

  ASSERT_EQ(::chmod(File("DzTestMode").c_str(), 0640), 0);
  ASSERT_TRUE(SET_INFO_INT("DzTestMode", 7));
  EXPECT_EQ(ModeOf(File("DzTestMode")), 0640);
  EXPECT_EQ(root_.setting("DzTestMode"), "7");
  ::umask(previous);
}

TEST_F(SettingsTest, WritesIntoAMissingDirectory) {
  // Only text writes create the directory; an integer write there fails and says so.
  EXPECT_FALSE(SET_INFO_INT("DzTestLostInt", 42));
  EXPECT_FALSE(fs::exists(paths::SettingsDir()));

  dz::testing::WriteFile(root_.at("/etc/brimta-postfix"), "not a directory");
  EXPECT_FALSE(SET_INFO_STR("DzTestText", "x"));
  EXPECT_FALSE(SET_INFO_INT("DzTestLostInt", 42));
}

TEST_F(SettingsTest, KeysThatLeaveTheDirectoryAreRefused) {
  dz::testing::WriteFile(root_.at("/etc/brimta-postfix/settings/outside"), "9");
  EXPECT_EQ(GET_INFO_INT("../outside"), 0);
  EXPECT_FALSE(SET_INFO_STR("../outside", "x"));
  EXPECT_FALSE(SET_INFO_STR("", "x"));
  EXPECT_FALSE(SET_INFO_STR("with blank", "x"));
  EXPECT_FALSE(SET_INFO_INT("../outside", 1));
  EXPECT_EQ(dz::testing::ReadFile(root_.at("/etc/brimta-postfix/settings/outside")), "9");
}

TEST_F(SettingsTest, ReadsFallBackToTheFileWhenMemcachedIsUnreachable) {
  root_.setSetting("DzTestFallbackInt", "12");
  root_.setSetting("DzTestFallbackText", "file");
  SetMemcachedPresent(true);
  const std::string socket = paths::MemcachedSocket();

  DropMemcachedLink();  // no socket at all
  EXPECT_EQ(GET_INFO_INT("DzTestFallbackInt"), 12);
  EXPECT_EQ(GET_INFO_STR("DzTestFallbackText"), "file");
  EXPECT_FALSE(memcache_set("DzTestFallbackText", "x"));
  EXPECT_TRUE(SET_INFO_STR("DzTestFallbackText", "written"));

  dz::testing::WriteFile(socket, "");  // a stale file where the socket should be
  EXPECT_EQ(GET_INFO_INT("DzTestFallbackInt"), 12);
  fs::remove(socket);

  // A server that takes the connection but never answers.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  EXPECT_EQ(GET_INFO_INT("DzTestFallbackInt"), 12);
  EXPECT_EQ(GET_INFO_STR("DzTestFallbackText"), "written");
  ::close(fd);
}

TEST_F(SettingsTest, FirstLoadAppliesDefaultsAndStoresThreeValues) {
  LoadMemConfig();
  std::shared_ptr<const Config> c = Current();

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
  LoadMemConfig();
  std::shared_ptr<const Config> again = Current();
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
  SetMemcachedPresent(true);

  LoadMemConfig();
  std::shared_ptr<const Config> c = Current();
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
    LoadMemConfig();
    EXPECT_EQ(Current()->DizidoDUrozavaPacketTimeOut, c.loaded) << "stored " << c.stored;
  }
}

TEST_F(SettingsTest, ShortTextsFallBackToTheirDefaults) {
  root_.setSetting("DizidoDUrozavaHTTPInterface", "l");
  root_.setSetting("DizidoDUrozavaLogFlowPath", "ab");
  root_.setSetting("DizidoDUrozavaResolvConf", "ab");
  LoadMemConfig();
  EXPECT_EQ(Current()->DizidoDUrozavaHTTPInterface, "lo");
  EXPECT_EQ(Current()->DizidoDUrozavaLogFlowPath, paths::FlowLogDefault());
  EXPECT_EQ(Current()->DizidoDUrozavaResolvConf, paths::ResolvConfDefault());
  EXPECT_EQ(root_.setting("DizidoDUrozavaLogFlowPath"), "ab");

  root_.setSetting("DizidoDUrozavaHTTPInterface", "br0");
  root_.setSetting("DizidoDUrozavaLogFlowPath", "/a/flow.log");
  LoadMemConfig();
  EXPECT_EQ(Current()->DizidoDUrozavaHTTPInterface, "br0");
  EXPECT_EQ(Current()->DizidoDUrozavaLogFlowPath, "/a/flow.log");
}

TEST_F(SettingsTest, CrowdSecFeedSwitchesTheInMemoryIpsetOnly) {
  root_.setSetting("DizidoDUrozavaIpSetObject", "hostset");
  LoadMemConfig();
  EXPECT_EQ(Current()->DizidoDUrozavaIpSetObject, "hostset");

  root_.setSetting("CrowdSecCyberCrimeIPfeed", "1");
  LoadMemConfig();
  EXPECT_EQ(Current()->DizidoDUrozavaIpSetObject, "crowdsec-blacklists");
  EXPECT_EQ(root_.setting("DizidoDUrozavaIpSetObject"), "hostset");
}

TEST_F(SettingsTest, DebugModeReportsTheIpsetChoiceAndTheEndOfTheLoad) {
  const std::unique_ptr<engine::Engine> fresh = dz::testing::MakeEngine();
  ASSERT_NE(fresh, nullptr);
  root_.setSetting("CrowdSecCyberCrimeIPfeed", "1");
  ::testing::internal::CaptureStderr();
  LoadMemConfig();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  run::debugMode = true;
  // In debug mode the logs go to the console, whatever an earlier test opened.
  ASSERT_TRUE(log::OpenLogs());
  ::testing::internal::CaptureStderr();
  dz::app::LoadSettings(*fresh);  // the settings, then the tables derived from them
  const std::string err = ::testing::internal::GetCapturedStderr();
  run::debugMode = false;
  const size_t choice = err.find("CrowdSecCyberCrimeIPfeed=1 DizidoDUrozavaIpSetObject=crowdsec-blacklists");
  ASSERT_NE(choice, std::string::npos) << err;
  EXPECT_NE(err.find("Loading configuration done...", choice), std::string::npos) << err;
}

TEST_F(SettingsTest, SnapshotIsReplacedWholeAndUpdatesAreNotLost) {
  ASSERT_NE(Current(), nullptr);
  root_.setSetting("DizidoDUrozavaProxMoxTTL", "0");
  LoadMemConfig();
  std::shared_ptr<const Config> before = Current();

  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < kEach; ++i) Update([](Config& c) { ++c.DizidoDUrozavaProxMoxTTL; });
    });
  }
  for (auto& w : writers) w.join();

  EXPECT_EQ(Current()->DizidoDUrozavaProxMoxTTL, kThreads * kEach);
  EXPECT_EQ(Current()->DizidoDUrozavaHTTPApi, before->DizidoDUrozavaHTTPApi);
  EXPECT_EQ(before->DizidoDUrozavaProxMoxTTL, 0);  // an old snapshot never changes
}

TEST(SettingsApiKey, DrawsEightCharactersFromTheWholeAlphabet) {
  std::set<char> seen;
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
