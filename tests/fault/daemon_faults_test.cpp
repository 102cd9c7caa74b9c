// Faults around a running daemon: its capture interface removed, its log directory
// deleted or full, and a rotation that meets a full directory. Each test checks what the
// daemon does about it, that nothing it should keep is lost, and that it goes on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "fakes/netns.h"
#include "fault/fault_util.h"
#include "platform/log.h"
#include "platform/logrotate.h"
#include "platform/settings.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kT = 1692000000;

int64_t FixedClock() { return kT; }

// The value of the last statistics line with this label, or -1.
int64_t LastStatistic(const std::string& text, const std::string& label) {
  const std::regex line("Statistics: " + label + ": (\\d+)");
  int64_t value = -1;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    value = std::stoll((*it)[1]);
  }
  return value;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Lines of a JSON log that hold more than one record: a record glued onto the remains of
// one that a full disk cut short. Such remains may stand alone on a line of their own.
std::vector<std::string> GluedLines(const std::string& text) {
  std::vector<std::string> glued;
  for (const std::string& line : SplitLines(text)) {
    if (line.find("{\"level\":", 1) != std::string::npos) glued.push_back(line);
  }
  return glued;
}

// Lines exactly equal to the given one.
int WholeLines(const std::string& text, const std::string& line) {
  int n = 0;
  for (const std::string& l : SplitLines(text)) n += l == line;
  return n;
}

// One Ethernet frame carrying an IPv4 UDP datagram, sent out of the interface as a
// remote host would, so the capture on the other end of the pair sees it.
bool InjectUdpFrame(const std::string& interface) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return false;
  unsigned char frame[14 + 20 + 8 + 4] = {};
  std::memset(frame, 0xff, 6);  // broadcast destination
  const unsigned char src[6] = {0x02, 0, 0, 0, 0, 9};
  std::memcpy(frame + 6, src, 6);
  frame[12] = 0x08;  // IPv4
  unsigned char* ip = frame + 14;
  ip[0] = 0x45;
  ip[3] = 20 + 8 + 4;  // total length
  ip[8] = 64;          // TTL
  ip[9] = IPPROTO_UDP;
  const unsigned char from[4] = {198, 51, 100, 9}, to[4] = {203, 0, 113, 1};
  std::memcpy(ip + 12, from, 4);
  std::memcpy(ip + 16, to, 4);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = static_cast<unsigned char>(~sum >> 8);
  ip[11] = static_cast<unsigned char>(~sum);
  unsigned char* udp = ip + 20;
  udp[0] = 0xc3, udp[1] = 0x50;  // 50000
  udp[2] = 0x00, udp[3] = 0x35;  // 53
  udp[5] = 8 + 4;
  sockaddr_ll to_link{};
  to_link.sll_family = AF_PACKET;
  to_link.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
  to_link.sll_halen = 6;
  std::memset(to_link.sll_addr, 0xff, 6);
  bool sent = ::sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to_link), sizeof to_link) ==
              static_cast<ssize_t>(sizeof frame);
  ::close(fd);
  return sent;
}

bool SendSyslog(uint16_t port, const std::string& message) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
              static_cast<ssize_t>(message.size());
  ::close(fd);
  return sent;
}

// A private root laid out as the daemon expects it, with its local database.
class DaemonFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sources::CreateDB().ok());
    fs::create_directories(root.at("/var/log"));
    fs::create_directories(root.at("/var/run"));
  }
  std::string ServiceLog() const { return root.at("/var/log/dizidodurozava-service.log"); }

  PrivateRoot root;
};

TEST_F(DaemonFaultTest, RemovedCaptureInterfaceStopsOnlyTheCapture) {
  constexpr uint16_t kSyslogPort = 5514, kRestPort = 18480;
  root.setSetting("DizidoDUrozavaInterface", "dzcap0");
  root.setSetting("DizidoDUrozavaSyslogEnabled", "1");
  root.setSetting("DizidoDUrozavaEnableHTTP", "1");
  root.setSetting("DizidoDUrozavaHTTPPort", std::to_string(kRestPort));

  std::string netns = InFreshNetns([&] {
    Shell(
        "ip link set lo up; ip link add dzcap0 type veth peer name dzcap1;"
        "ip link set dzcap0 up; ip link set dzcap1 up");
    ASSERT_NE(if_nametoindex("dzcap1"), 0u);
    ChildProcess d(root.at("/daemon"), Executable({"-trace"}));
    ASSERT_TRUE(d.WaitForErr("Starting to read packets")) << d.err();
    ASSERT_TRUE(WaitUntil([&] { return !HttpGet(kRestPort, "/").empty(); })) << d.err();

    ASSERT_TRUE(InjectUdpFrame("dzcap1"));
    // The capture takes packets in blocks, a few milliseconds apart: ask until it counted.
    ASSERT_TRUE(WaitUntil([&] {
      ::kill(d.pid(), SIGUSR1);
      WaitSignalTaken(d.pid(), SIGUSR1);
      return LastStatistic(d.err(), "Number of captured packets") >= 1;
    })) << d.err();

    Shell("ip link del dzcap0");
    ASSERT_TRUE(d.WaitForErr("Stopping packet capture")) << d.err();
    EXPECT_TRUE(d.Alive());

    // The syslog receiver, the REST API and the signals carry on without the capture.
    ASSERT_TRUE(SendSyslog(kSyslogPort, "<134>Aug 14 08:00:00 host app: hello"));
    ASSERT_TRUE(WaitUntil([&] {
      ::kill(d.pid(), SIGUSR1);
      WaitSignalTaken(d.pid(), SIGUSR1);
      return LastStatistic(d.err(), "Number received syslog messages") == 1;
    })) << d.err();
    EXPECT_NE(HttpGet(kRestPort, "/").find("\"Version\": \"1.0.42\""), std::string::npos);
    ::kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << d.err();
  });
  ASSERT_EQ(netns, "");
}

// Nothing reopens the logs between rotations: a daemon whose log directory is deleted
// goes on writing into the files it holds open, and keeps serving.
TEST_F(DaemonFaultTest, DeletedLogDirectoryLeavesTheDaemonRunning) {
  root.setSetting("DizidoDUrozavaInterface", "lo");
  ChildProcess d(root.at("/daemon"), Executable({}));
  ASSERT_TRUE(WaitUntil([&] {
    return Contains(ReadFile(ServiceLog()), "Starting Update Schedule thread..");
  })) << d.err();
  std::string heldOpen;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(d.pid()) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == ServiceLog()) heldOpen = fd.path();
  }
  ASSERT_NE(heldOpen, "");

  fs::remove_all(root.at("/var/log"));
  ::kill(d.pid(), SIGUSR1);
  EXPECT_TRUE(WaitUntil([&] { return Contains(ReadFile(heldOpen), "Number of bad addresses found"); }));
  ::kill(d.pid(), SIGHUP);
  EXPECT_TRUE(WaitUntil([&] { return Contains(ReadFile(heldOpen), "Loading databases..."); }));
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.err();
}

// Lines that meet a full log directory are lost; those written once space is back
// arrive whole, and no line is glued to the remains of a lost one.
TEST_F(DaemonFaultTest, FullLogDirectoryLosesLinesThenWritingResumes) {
  root.setSetting("DizidoDUrozavaInterface", "lo");
  MountSandbox sandbox(root.at("/sandbox"),
                       "mount -t tmpfs -o size=256k tmpfs " + Quoted(root.at("/var/log")));
  ASSERT_EQ(sandbox.failure(), "");
  const std::string log = sandbox.View(ServiceLog());
  ChildProcess d(root.at("/daemon"), sandbox.Inside(Executable({})));
  ASSERT_TRUE(WaitUntil([&] { return Contains(ReadFile(log), "Starting Update Schedule thread.."); }))
      << d.err();

  const std::string filler = sandbox.View(root.at("/var/log/filler"));
  ASSERT_TRUE(FillUp(filler));
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    ::kill(d.pid(), SIGUSR1);
    ASSERT_TRUE(WaitSignalTaken(d.pid(), SIGUSR1));
  }
  const std::string statistics = "Statistics: Number of bad addresses found: 0";
  EXPECT_LT(CountLogLines(ReadFile(log), "info", statistics), kRounds);
  EXPECT_TRUE(d.Alive());

  fs::remove(filler);
  ::kill(d.pid(), SIGUSR2);
  ASSERT_TRUE(WaitUntil([&] { return CountLogLines(ReadFile(log), "info", "Received USR2 signal.") == 1; }))
      << ReadFile(log);
  ::kill(d.pid(), SIGUSR1);
  const std::string lastStatistics =
      "Statistics: Number of remediations dropped by full enforcement queues: 0";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).ends_with(lastStatistics + "\"}\n"); }));
  EXPECT_EQ(GluedLines(ReadFile(log)), std::vector<std::string>{});
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.err();
}

// The logs of this process opened in a private root, a store with the rotation threshold
// at 1 MiB, and a fixed clock; restores the logs, the clock and the root after.
class RotationFaultTest : public ::testing::Test {
 protected:
  std::optional<dz::clock::ScopedClock> clock_;
  void SetUp() override {
    fs::create_directories(root_.at("/var/log"));
    savedDebug_ = log::DebugOn();
    log::SetDebug(false);
    store_.Update([](settings::Config& c) {
      c.LogsRotateDefaultSizeRotation = 1;
      c.DizidoDUrozavaLogFlow = 0;
    });
    clock_.emplace(&FixedClock);
  }
  void TearDown() override {
    // Leave the logs on standard error, away from this test's files.
    log::SetDebug(true);
    log::OpenLogs(*store_.Current());
    log::SetDebug(savedDebug_);
    clock_.reset();
    setenv("DIZIDODUROZAVA_ROOT", root_.path().c_str(), 1);
  }
  // Lays a tmpfs with these options over var/log and points the root through it.
  void MountLogs(const std::string& options) {
    sandbox_.emplace(root_.at("/sandbox"),
                     "mount -t tmpfs -o " + options + " tmpfs " + Quoted(root_.at("/var/log")));
    ASSERT_EQ(sandbox_->failure(), "");
    view_ = sandbox_->View(root_.path());
    setenv("DIZIDODUROZAVA_ROOT", view_.c_str(), 1);
  }
  std::string At(const std::string& fixed) const { return view_ + fixed; }
  std::string MainLog() const { return At("/var/log/dizidodurozava.log"); }
  std::string ServiceLog() const { return At("/var/log/dizidodurozava-service.log"); }
  std::string Tmp() const { return At("/var/log/dizidodurozava.1692000000.tmp"); }
  std::string Archive() const { return At("/var/log/dizidodurozava.1692000000.gz"); }
  std::string FillMainLog() const {
    for (int i = 0; static_cast<int64_t>(fs::file_size(MainLog())) < kMiB; ++i) {
      log::Main(log::Level::Info)
          .Str("ip", "192.0.2." + std::to_string(i % 250))
          .Int("n", i)
          .Msg("bad address detected");
    }
    return ReadFile(MainLog());
  }

  PrivateRoot root_;
  std::optional<MountSandbox> sandbox_;
  std::string view_ = root_.path();
  settings::Store store_{{}};
  bool savedDebug_ = false;
};

// Room for the two logs and nothing more: the main log is moved away, its successor
// cannot be created, and the process ends with status 1 as for any unopenable log.
TEST_F(RotationFaultTest, NoRoomForTheNewMainLogIsFatalAndKeepsTheOldOne) {
  MountLogs("size=4m,nr_inodes=3");
  ASSERT_TRUE(log::OpenLogs(*store_.Current()));
  const std::string old = FillMainLog();

  EXPECT_EXIT(log::LogRotateAt(store_, kT), ::testing::ExitedWithCode(1), "");

  EXPECT_EQ(ReadFile(Tmp()), old);
  EXPECT_FALSE(fs::exists(MainLog()));
  EXPECT_FALSE(fs::exists(Archive()));
  std::vector<std::string> service = SplitLines(ReadFile(ServiceLog()));
  ASSERT_FALSE(service.empty());
  EXPECT_EQ(service.back(),
            R"({"level":"fatal","error":"open )" + MainLog() +
                R"(: No space left on device","time":1692000000,"message":"Failed to open log file"})");
}

// A full directory lets the move and the reopening through but not the archive: the
// moved log stays whole beside the missing archive, and the new main log takes lines
// again once there is room.
TEST_F(RotationFaultTest, FullDirectoryKeepsTheMovedMainLog) {
  MountLogs("size=2m");
  ASSERT_TRUE(log::OpenLogs(*store_.Current()));
  const std::string old = FillMainLog();
  const std::string filler = At("/var/log/filler");
  ASSERT_TRUE(FillUp(filler));

  log::LogRotateAt(store_, kT);

  EXPECT_EQ(ReadFile(Tmp()), old);
  EXPECT_FALSE(fs::exists(Archive()));
  EXPECT_EQ(ReadFile(MainLog()), "");
  fs::remove(filler);
  log::Main(log::Level::Info).Str("ip", "198.51.100.7").Msg("next");
  EXPECT_EQ(ReadFile(MainLog()), R"({"level":"info","ip":"198.51.100.7","time":1692000000,"message":"next"})"
                                 "\n");
}

TEST_F(RotationFaultTest, DeletedLogDirectoryMakesTheRotationANoOp) {
  ASSERT_TRUE(log::OpenLogs(*store_.Current()));
  log::Info().Msg("before");
  fs::remove_all(root_.at("/var/log"));
  log::LogRotateAt(store_, kT);
  log::Info().Msg("after");
  EXPECT_FALSE(fs::exists(root_.at("/var/log")));
}

// Writers on several threads while the directory fills up and empties again: what was
// written is whole lines only, and every writer's last line, written after the space
// came back, is there.
TEST_F(RotationFaultTest, ThreadsWritingIntoAFullDirectoryNeverMixTheirLines) {
  MountLogs("size=512k");
  ASSERT_TRUE(log::OpenLogs(*store_.Current()));
  const std::string filler = At("/var/log/filler");
  constexpr int kWriters = 4;
  std::atomic<bool> spaceBack{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !spaceBack || i % 50 != 0; ++i) {
        log::Info().Int("w", w).Int("i", i).Str("pad", std::string(w * 37 % 200, 'p')).Msg("writer");
        ++written;
      }
      log::Info().Int("w", w).Msg("last");
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return written > 200; }));
  ASSERT_TRUE(FillUp(filler));
  const int atFull = written;
  ASSERT_TRUE(WaitUntil([&] { return written > atFull + 2000; }));
  fs::remove(filler);
  spaceBack = true;
  for (auto& t : writers) t.join();

  const std::string text = ReadFile(ServiceLog());
  EXPECT_EQ(GluedLines(text), std::vector<std::string>{});
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(WholeLines(text, R"({"level":"info","w":)" + std::to_string(w) +
                                   R"(,"time":1692000000,"message":"last"})"),
              1)
        << w;
  }
}

}  // namespace
}  // namespace dz::testing
