// The packet capture end to end: savefiles written with pcap_dump and replayed through the
// real per-packet path (load flag, flow log, repeat buffer, decision, detection line to
// syslog), the filter and its terms, the disabled and fatal starts, and a live capture on
// a veth pair between two network namespaces the test creates.
#include "intake/pcap_scan.h"
#include "base/clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/runtime.h"
#include "detect/detection.h"
#include "engine/engine.h"
#include "fakes/dns_server.h"
#include "intake/frames.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::intake {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ReadFile;

// Time stands still during a test, so entries in the repeat buffer do not age between two packets.
constexpr int64_t kNow = 1700000000;
int64_t FixedClock() { return kNow; }

// Splits at newlines. A last piece without a newline still counts as a line, and empty text gives
// no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A private root with logs open on files there, a fresh inline runtime (empty caches and
// repeat buffer, no resolvers or zones) on a fixed clock and the given in-memory settings,
// which a renewed runtime keeps. The debug and trace switches are restored afterwards.
class CaptureTest : public ::testing::Test {
 protected:
  std::optional<dz::clock::ScopedClock> clock_;
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    savedTrace_ = log::TraceOn();
    log::SetTrace(false);
    log::SetDebug(false);
    fs::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(sources::CreateDB().ok());
    Configure([](settings::Config&) {});
    ASSERT_NO_FATAL_FAILURE(Renew(app::Runtime::Mode::Inline));
    clock_.emplace(&FixedClock);
  }
  void TearDown() override {
    rt_.reset();  // a queued one's threads end while the clock still stands
    clock_.reset();
    log::SetDebug(savedDebug_);
    log::SetTrace(savedTrace_);
  }

  // A fresh runtime in place of the test's: empty caches, repeat buffer and counters.
  void Renew(app::Runtime::Mode mode) {
    rt_ = testing::MakeRuntime(mode, testing::ShortLimits(), false);
    ASSERT_TRUE(rt_);
    // The settings in force before anything starts.
    rt_->settings().Replace(config_);
    Status started = rt_->Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
  }
  engine::Engine& engine() { return rt_->engine(); }
  detect::Detection& detection() { return rt_->detection(); }
  size_t RepeatBufferSize() { return detection().decider().RepeatBufferSize(); }
  std::optional<engine::AddressRecord> HotRecord(const std::string& address) {
    for (const auto& r : engine().hot.Records()) {
      if (r.IPStr == address) return r;
    }
    return std::nullopt;
  }

  // Default settings changed by the caller, then the logs reopened to match.
  void Configure(const std::function<void(settings::Config&)>& change) {
    auto cfg = std::make_shared<settings::Config>();
    cfg->DizidoDUrozavaMaxBufferTTL = 5;
    cfg->DizidoDUrozavaLogFlowPath = FlowLogPath();
    change(*cfg);
    config_ = cfg;
    if (rt_) rt_->settings().Replace(config_);
    ASSERT_TRUE(log::OpenLogs(*config_));
  }
  // A full load over an empty sources directory: the loaded flag ends clear.
  void LoadNothing() {
    ASSERT_TRUE(testing::LoadData(*rt_).ok());
    ASSERT_FALSE(engine().data.Loaded());
  }
  // 203.0.113.9 listed by source 12.
  void LoadListed() {
    testing::WriteFile(paths::SourcesDir() + "/12", "203.0.113.9\n");
    ASSERT_TRUE(testing::LoadData(*rt_).ok());
    ASSERT_TRUE(engine().data.Loaded());
  }
  void Replay(const std::vector<Bytes>& frames, int linkType = DLT_EN10MB) {
    std::string file = root_.path() + "/replay.pcap";
    testing::WriteSavefile(file, linkType, frames);
    Result<Capture> capture = Capture::OpenOffline(file);
    ASSERT_TRUE(capture.ok()) << capture.error().text;
    Status read = ScanPackets(detection(), *capture, "eth0");
    ASSERT_TRUE(read.ok()) << read.error().text;
  }
  std::string FlowLogPath() const { return root_.at("/var/log/flow.log"); }
  std::vector<std::string> FlowLines() const { return Lines(ReadFile(FlowLogPath())); }
  std::string ServiceLog() const { return ReadFile(root_.at("/var/log/dizidodurozava-service.log")); }
  std::string MainLog() const { return ReadFile(root_.at("/var/log/dizidodurozava.log")); }

  testing::PrivateRoot root_;
  std::unique_ptr<app::Runtime> rt_;
  std::shared_ptr<const settings::Config> config_;
  bool savedDebug_ = false;
  bool savedTrace_ = false;
};

// The source address matches the one LoadListed puts on the list, so this frame gives a BAD result
// once that load has run.
const Bytes kListedTcp = testing::EthernetTcp("203.0.113.9", 443, "192.0.2.10", 22);

TEST_F(CaptureTest, PacketsBeforeTheLoadAreCountedButNeitherDecidedNorLogged) {
  Configure([](settings::Config& c) { c.DizidoDUrozavaLogFlow = 1; });
  LoadNothing();
  testing::Ipv4Fields icmp;
  icmp.src = testing::Addr("203.0.113.50");
  icmp.protocol = 1;
  testing::Ipv4Fields sctp = icmp;
  sctp.protocol = 132;
  const std::vector<Bytes> frames = {
      kListedTcp,
      testing::Ethernet(0x0800, testing::Ipv4(icmp, Bytes(8, 0))),
      testing::Ethernet(0x86dd, Bytes(60, 0)),
      testing::Ethernet(0x0800, testing::Ipv4(sctp, testing::Udp(1, 2))),
      testing::EthernetUdp("198.51.100.7", 5353, "192.0.2.10", 53),
  };
  const int64_t packets = engine().counters.packets;
  const int64_t scanned = engine().counters.scannedAddresses;
  Replay(frames);
  EXPECT_EQ(engine().counters.packets - packets, 5);
  EXPECT_EQ(engine().counters.scannedAddresses - scanned, 0);
  EXPECT_TRUE(engine().hot.Records().empty());
  EXPECT_EQ(RepeatBufferSize(), 0u);
  EXPECT_TRUE(FlowLines().empty());

  // Once loaded, the same file decides both TCP/UDP sources and passes the rest over.
  LoadListed();
  Replay(frames);
  EXPECT_EQ(engine().counters.packets - packets, 10);
  EXPECT_EQ(engine().counters.scannedAddresses - scanned, 2);
  ASSERT_TRUE(HotRecord("203.0.113.9"));
  EXPECT_EQ(HotRecord("203.0.113.9")->CachesResult, "BAD");
  ASSERT_TRUE(HotRecord("198.51.100.7"));
  EXPECT_EQ(HotRecord("198.51.100.7")->CachesResult, "UNKNOWN");
  EXPECT_EQ(engine().hot.Records().size(), 2u);
  EXPECT_EQ(FlowLines().size(), 2u);
}

TEST_F(CaptureTest, FlowLogGivesAnEntryPerPacketButTheRepeatBufferOneDecision) {
  Configure([](settings::Config& c) { c.DizidoDUrozavaLogFlow = 1; });
  LoadListed();
  const int64_t scanned = engine().counters.scannedAddresses;
  const int64_t bad = engine().counters.badAddresses;
  Replay({kListedTcp, kListedTcp});
  EXPECT_EQ(engine().counters.scannedAddresses - scanned, 1);
  EXPECT_EQ(engine().counters.badAddresses - bad, 1);
  std::vector<std::string> flows = FlowLines();
  ASSERT_EQ(flows.size(), 2u);
  const std::regex entry(
      R"(\{"level":"info","module":"brimtapcap","src":"203\.0\.113\.9","srcport":443,)"
      R"("dst":"192\.0\.2\.10","dstport":22,"proto":"TCP","country":"","reputation":"BAD",)"
      R"("time":\d+,"message":"Statistics"\})");
  for (const std::string& line : flows) EXPECT_TRUE(std::regex_match(line, entry)) << line;
}

TEST_F(CaptureTest, FlowLogWithASilentResolverNeverHoldsTheCaptureBack) {
  testing::FakeDnsServer dns;
  testing::ScopedDnsPort dnsPort{dns.port()};
  std::vector<Bytes> frames;
  for (int i = 0; i < 200; ++i) {
    const std::string source = fmt::format("198.51.{}.{}", 100 + i / 100, i % 100 + 1);
    dns.Set(fmt::format("{}.{}.51.198.in-addr.arpa", i % 100 + 1, 100 + i / 100),
            {testing::FakeDnsServer::Behaviour::Silent});
    frames.push_back(testing::EthernetTcp(source, 40000, "192.0.2.10", 22));
  }
  Configure([](settings::Config& c) { c.DizidoDUrozavaLogFlow = 1; });
  // The daemon's path: packets hand their flow entries to the check stage.
  ASSERT_NO_FATAL_FAILURE(Renew(app::Runtime::Mode::Queued));
  engine().resolvers.store(
      std::make_shared<const engine::ResolverList>(engine::ResolverList{testing::FakeDnsServer::kAddress}));
  LoadListed();
  ASSERT_NE(detection().Stage(), nullptr);
  const int64_t packets = engine().counters.packets;
  const auto started = std::chrono::steady_clock::now();
  Replay(frames);
  const auto replayed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(engine().counters.packets - packets, 200);
  EXPECT_LT(replayed, std::chrono::seconds(1));
  // Each entry waits for the check of its source, which waits for its host name.
  EXPECT_TRUE(FlowLines().empty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (FlowLines().size() < 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  rt_->Stop();
  const std::regex entry(
      R"(\{"level":"info","module":"brimtapcap","src":"198\.51\.10[01]\.\d+","srcport":40000,)"
      R"("dst":"192\.0\.2\.10","dstport":22,"proto":"TCP","country":"","reputation":"UNKNOWN",)"
      R"("time":\d+,"message":"Statistics"\})");
  std::vector<std::string> flows = FlowLines();
  EXPECT_EQ(flows.size(), 200u);
  for (const std::string& line : flows) EXPECT_TRUE(std::regex_match(line, entry)) << line;
  std::sort(flows.begin(), flows.end());
  EXPECT_EQ(std::unique(flows.begin(), flows.end()), flows.end());
  EXPECT_EQ(HotRecord("198.51.100.2")->CachesResult, "UNKNOWN");
}

TEST_F(CaptureTest, FlowLogOffWritesNothing) {
  LoadListed();
  Replay({kListedTcp});
  // With the switch at its default the file is not even created, and the check below shows that
  // the packet was still decided.
  EXPECT_FALSE(fs::exists(FlowLogPath()));
  EXPECT_EQ(HotRecord("203.0.113.9")->CachesResult, "BAD");
}

// A Unix datagram socket standing in for the host's syslog service.
class SyslogSink {
 public:
  // The parent directory has to exist first, since bind creates the socket file in it. A
  // constructor cannot return a failure, so tests must check bound() before relying on the sink.
  explicit SyslogSink(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    fs::create_directories(fs::path(path).parent_path());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SyslogSink() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, or "" after a second without one.
  std::string Receive() const {
    // Waits at most 1000 ms, so a message that never comes fails the test instead of hanging it.
    // One recv takes one whole datagram.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return "";
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST_F(CaptureTest, ListedSourceIsDecidedWithThePacketsDetectionLine) {
  Configure([](settings::Config& c) { c.DizidoDUrozavaSyslogKernel = 1; });
  // The sink is bound before the replay, because a datagram sent to a socket path that nobody
  // holds is lost. Once bound, the kernel queues the message until Receive is called after the
  // replay.
  SyslogSink sink(paths::SyslogSocket());
  ASSERT_TRUE(sink.bound());
  LoadListed();
  testing::Ipv4Fields f;
  f.src = testing::Addr("203.0.113.9");
  f.dst = testing::Addr("192.0.2.10");
  f.tos = 0xb8;
  f.ttl = 51;
  f.id = 777;
  Replay({testing::Ethernet(0x0800, testing::Ipv4(f, testing::Tcp(443, 22)))});

  std::string datagram = sink.Receive();
  // Only the end is compared, since the text that syslog puts in front of the line is not fixed
  // here.
  EXPECT_TRUE(
      datagram.ends_with("FIREHOL: PCAPDETECT: IN=eth0 OUT= MAC=00:00:00:00:00:00:00:00:00:00:00:00 "
                         "SRC=203.0.113.9 DST=192.0.2.10 LEN=54 TOS=0xb8 PREC=0x00 TTL=51 ID=777 PROTO=TCP "
                         "SPT=443 DPT=22 WINDOW=0 RES=0x00 ACK URGP=0\n"))
      << datagram;
  auto record = HotRecord("203.0.113.9");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->CachesResult, "BAD");
  // The recorded port is the packet's destination port, 22, not the source port 443; the main log
  // line below shows the same one.
  EXPECT_EQ(record->DstPort, 22);
  EXPECT_NE(MainLog().find("Detected bad IP [203.0.113.9]:22 "), std::string::npos) << MainLog();
  EXPECT_NE(MainLog().find("Destination 192.0.2.10 Personal Source id: 12"), std::string::npos);
}

TEST_F(CaptureTest, Ipv6SourcesAreDecidedOnlyWithTheSwitchOn) {
  testing::Ipv6Fields later;
  later.src = "2001:db8::66";
  const std::vector<Bytes> frames = {
      testing::Ethernet(0x86dd, testing::Ipv6({}, 6, testing::Tcp(443, 22), {testing::OptionsHeader(0)})),
      testing::Ethernet(0x86dd,
                        testing::Ipv6(later, 17, testing::Udp(1, 2), {testing::FragmentHeader(9, false)})),
      testing::Ethernet(0x86dd, testing::Ipv6(later, 50, Bytes(40, 0x11))),
      kListedTcp,
  };
  for (int64_t ipv6 : {0, 1}) {
    SCOPED_TRACE(ipv6);
    fs::remove(FlowLogPath());
    Configure([&](settings::Config& c) {
      c.DizidoDUrozavaLogFlow = 1;
      c.DizidoDUrozavaIPv6 = ipv6;
    });
    ASSERT_NO_FATAL_FAILURE(Renew(app::Runtime::Mode::Inline));
    LoadListed();
    const int64_t packets = engine().counters.packets;
    const int64_t scanned = engine().counters.scannedAddresses;
    Replay(frames);

    EXPECT_EQ(engine().counters.packets - packets, 4);
    EXPECT_EQ(engine().counters.scannedAddresses - scanned, 1 + ipv6);
    EXPECT_EQ(RepeatBufferSize(), static_cast<size_t>(1 + ipv6));
    EXPECT_FALSE(HotRecord("2001:db8::66"));
    const std::vector<std::string> flows = FlowLines();
    ASSERT_EQ(flows.size(), static_cast<size_t>(1 + ipv6));
    if (ipv6 == 0) {
      EXPECT_EQ(engine().hot.Records().size(), 1u);
      continue;
    }
    auto record = HotRecord("2001:db8::9");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->DstPort, 22);
    const std::regex entry(
        R"(\{"level":"info","module":"brimtapcap","src":"2001:db8::9","srcport":443,)"
        R"("dst":"2001:db8:0:1::10","dstport":22,"proto":"TCP","country":"","reputation":"[A-Z]*",)"
        R"("time":\d+,"message":"Statistics"\})");
    EXPECT_TRUE(std::regex_match(flows[0], entry)) << flows[0];
  }
}

TEST_F(CaptureTest, UndecodableLinkTypeIsOnlyCounted) {
  LoadListed();
  const int64_t packets = engine().counters.packets;
  Replay({kListedTcp, kListedTcp}, DLT_IEEE802_11);
  EXPECT_EQ(engine().counters.packets - packets, 2);
  EXPECT_TRUE(engine().hot.Records().empty());
  EXPECT_NE(ServiceLog().find("link type 105 (IEEE802_11) cannot be decoded"), std::string::npos);
}

TEST_F(CaptureTest, DisabledCaptureWarnsAndReturns) {
  root_.setSetting("DizidoDUrozavaDisablePCAP", "1");
  root_.setSetting("DizidoDUrozavaInterface", "dz-nosuch0");
  EXPECT_EQ(PacketCapture::Open(detection()), nullptr);
  const std::regex warning(R"(\{"level":"warn","time":\d+,"message":"Packet capture engine is disabled"\})");
  std::vector<std::string> lines = Lines(ServiceLog());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return std::regex_match(l, warning); }),
            1)
      << ServiceLog();
  EXPECT_EQ(ServiceLog().find("PCAP Capture starting"), std::string::npos);
}

TEST_F(CaptureTest, UnopenableDeviceEndsTheProcessAfterPrintingTheError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  root_.setSetting("DizidoDUrozavaInterface", "dz-nosuch0");
  // In the foreground the error is printed, then repeated as the fatal line.
  EXPECT_EXIT(PacketCapture::Open(detection()), ::testing::ExitedWithCode(1),
              "^dz-nosuch0: [^\n]+\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} dz-nosuch0: [^\n]+\n$");
  root_.setSetting("DizidoDUrozavaDaemon", "1");
  EXPECT_EXIT(PacketCapture::Open(detection()), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} dz-nosuch0: [^\n]+\n$");
}

// Each term brings its own trailing space and the joint is " and ", which gives two spaces before
// "and". No terms give an empty filter, which lets all packets through.
TEST(CaptureFilterTest, TermsAreJoinedWithAnd) {
  EXPECT_EQ(CaptureFilter({}), "");
  EXPECT_EQ(CaptureFilter({"not src host 192.0.2.10 "}), "not src host 192.0.2.10 ");
  EXPECT_EQ(CaptureFilter({"not src host 192.0.2.10 ", "not src host 198.51.100.1 "}),
            "not src host 192.0.2.10  and not src host 198.51.100.1 ");
}

TEST(CaptureHandleTest, FiltersCompileOrFailWithLibpcapsText) {
  testing::PrivateRoot root;
  std::string file = root.path() + "/one.pcap";
  testing::WriteSavefile(file, DLT_EN10MB, {kListedTcp});
  Result<Capture> capture = Capture::OpenOffline(file);
  ASSERT_TRUE(capture.ok());
  EXPECT_EQ(capture->LinkType(), DLT_EN10MB);
  EXPECT_TRUE(capture->SetFilter("").ok());
  // The double space left by joining the terms must be acceptable to libpcap as well.
  EXPECT_TRUE(capture->SetFilter("not src host 192.0.2.10  and not src host 198.51.100.1 ").ok());
  // The address is missing after "host", so compilation fails and the error has to carry libpcap's
  // message.
  Status refused = capture->SetFilter("not src host");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().text.empty());

  Result<Capture> missing = Capture::OpenOffline(root.path() + "/absent.pcap");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("absent.pcap"), std::string::npos);
}

// --- live capture ------------------------------------------------------------------------

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Two network namespaces joined by a veth pair: "cap" holds veth0 (203.0.113.10 and
// 2001:db8::10, the capturing host), "peer" holds veth1 (203.0.113.9 and 2001:db8::9, the
// remote end). Removed on destruction, whatever happened.
class VethPair {
 public:
  // The process id in the names keeps parallel runs apart, and the first Remove clears what an
  // earlier run with the same id may have left behind.
  VethPair() : cap_("dzcap" + std::to_string(::getpid())), peer_("dzpeer" + std::to_string(::getpid())) {
    Remove();
    // The chain stops at the first command that fails and leaves ok_ false. The order matters:
    // namespaces before the link that joins them, addresses before the link goes up.
    ok_ = Shell("ip netns add " + cap_) == 0 && Shell("ip netns add " + peer_) == 0 &&
          Shell("ip -n " + cap_ + " link add veth0 type veth peer name veth1 netns " + peer_) == 0 &&
          Shell("ip -n " + cap_ + " addr add 203.0.113.10/24 dev veth0") == 0 &&
          Shell("ip -n " + peer_ + " addr add 203.0.113.9/24 dev veth1") == 0 &&
          // nodad: usable at once, without duplicate address detection's wait.
          Shell("ip -n " + cap_ + " addr add 2001:db8::10/64 dev veth0 nodad") == 0 &&
          Shell("ip -n " + peer_ + " addr add 2001:db8::9/64 dev veth1 nodad") == 0 &&
          Shell("ip -n " + cap_ + " link set veth0 up") == 0 &&
          Shell("ip -n " + peer_ + " link set veth1 up") == 0;
  }
  ~VethPair() { Remove(); }
  bool ok() const { return ok_; }
  const std::string& cap() const { return cap_; }
  const std::string& peer() const { return peer_; }

 private:
  // Results are ignored because the namespaces may not exist yet. Deleting a namespace also
  // destroys the veth end inside it, and with it the other end.
  void Remove() const {
    Shell("ip netns del " + cap_);
    Shell("ip netns del " + peer_);
  }
  std::string cap_, peer_;
  bool ok_ = false;
};

// Moves the calling thread (only) into the named network namespace.
bool EnterNetns(const std::string& name) {
  // Named namespaces are files in this directory. The descriptor is needed only for the setns
  // call, and CLONE_NEWNET makes the call fail if it is not a network namespace.
  int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// Sends one UDP datagram from inside the namespace, on a thread of its own.
bool SendUdp(const std::string& netns, const std::string& from, const std::string& to, uint16_t port) {
  bool sent = false;
  // The thread changes namespace for itself and then ends, so the test's own thread never moves.
  // The join comes before the return, which keeps the references to the locals valid.
  std::thread([&] {
    if (!EnterNetns(netns)) return;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Addr gives the address in host order, hence the htonl. Port 0 lets the kernel choose the
    // source port.
    sockaddr_in local{AF_INET, 0, {htonl(testing::Addr(from))}, {}};
    sockaddr_in remote{AF_INET, htons(port), {htonl(testing::Addr(to))}, {}};
    // Binding to the given address fixes the source that the capture will see. Success means that
    // all five bytes of "probe" were accepted for sending.
    sent = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
           ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 5;
    ::close(fd);
  }).join();
  return sent;
}

bool SendUdp6(const std::string& netns, const std::string& from, const std::string& to, uint16_t port) {
  bool sent = false;
  std::thread([&] {
    if (!EnterNetns(netns)) return;
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{}, remote{};
    local.sin6_family = remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(port);
    // inet_pton already writes network order, so no conversion follows, and a text that is not an
    // IPv6 address stops the chain before anything is sent.
    sent = ::inet_pton(AF_INET6, from.c_str(), &local.sin6_addr) == 1 &&
           ::inet_pton(AF_INET6, to.c_str(), &remote.sin6_addr) == 1 &&
           ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
           ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 5;
    ::close(fd);
  }).join();
  return sent;
}

// A live capture of veth0 inside the namespace, opened and read on a thread of its own;
// the loop is ended and joined on every way out of the test, before the namespaces go.
class LiveCapture {
 public:
  LiveCapture(detect::Detection& detection, const std::string& netns)
      : thread_([this, &detection, netns] {
          if (!EnterNetns(netns)) return ready_.set_value({});
          // As the daemon opens its capture: IPv6 terms only with the switch on.
          const bool withIPv6 = detection.engine().settings.Current()->DizidoDUrozavaIPv6 == 1;
          std::vector<std::string> terms = WhiteInterfaces(withIPv6);
          live_.emplace(OpenCapture("veth0", true, withIPv6));
          ready_.set_value(terms);
          read_ = ScanPackets(detection, *live_, "veth0");
        }) {}
  ~LiveCapture() { static_cast<void>(Stop()); }
  // The filter terms the capture was opened with (once); empty when the namespace could not
  // be entered.
  std::vector<std::string> Terms() { return ready_.get_future().get(); }
  bool open() const { return live_.has_value(); }
  // Ends the loop; what the read returned.
  Status Stop() {
    if (!thread_.joinable()) return read_;
    if (live_) live_->Break();
    thread_.join();
    return read_;
  }

 private:
  // Opened inside the namespace by the thread, owned here so Break stays valid.
  std::optional<Capture> live_;
  std::promise<std::vector<std::string>> ready_;
  Status read_;
  std::thread thread_;  // last: it starts once the members it uses exist
};

TEST_F(CaptureTest, LiveCaptureOnAVethDecidesAListedSourceAndNeverSeesItsOwnPackets) {
  if (::geteuid() != 0 || Shell("command -v ip") != 0) GTEST_SKIP() << "needs root and ip(8)";
  VethPair veth;
  ASSERT_TRUE(veth.ok());
  LoadListed();

  LiveCapture capture(detection(), veth.cap());
  std::vector<std::string> terms = capture.Terms();
  ASSERT_TRUE(capture.open()) << "cannot enter the namespace";
  // Only the namespace's own IPv4 address: lo is down and a loopback, IPv6 gets no term
  // while it is switched off.
  EXPECT_EQ(terms, std::vector<std::string>{"not src host 203.0.113.10 "});

  // The capturing side's own datagram leaves through veth0 but the filter drops it.
  ASSERT_TRUE(SendUdp(veth.cap(), "203.0.113.10", "203.0.113.9", 9));
  bool decided = false;
  for (int i = 0; i < 100 && !decided; ++i) {
    ASSERT_TRUE(SendUdp(veth.peer(), "203.0.113.9", "203.0.113.10", 5353));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto record = HotRecord("203.0.113.9");
    decided = record && record->CachesResult == "BAD";
  }
  ASSERT_TRUE(decided);
  EXPECT_EQ(HotRecord("203.0.113.9")->DstPort, 5353);
  EXPECT_FALSE(HotRecord("203.0.113.10"));
  Status read = capture.Stop();
  EXPECT_TRUE(read.ok()) << read.error().text;
}

TEST_F(CaptureTest, LiveCaptureWithIpv6DecidesAnIpv6SourceAndLeavesOutItsOwnAddress) {
  if (::geteuid() != 0 || Shell("command -v ip") != 0) GTEST_SKIP() << "needs root and ip(8)";
  Configure([](settings::Config& c) { c.DizidoDUrozavaIPv6 = 1; });
  VethPair veth;
  ASSERT_TRUE(veth.ok());
  LoadListed();

  LiveCapture capture(detection(), veth.cap());
  std::vector<std::string> terms = capture.Terms();
  ASSERT_TRUE(capture.open()) << "cannot enter the namespace";
  // The global IPv6 address gets its term; veth0's link-local one does not.
  EXPECT_EQ(terms, (std::vector<std::string>{"not src host 203.0.113.10 ", "not src host 2001:db8::10 "}));

  ASSERT_TRUE(SendUdp6(veth.cap(), "2001:db8::10", "2001:db8::9", 9));
  bool decided = false;
  for (int i = 0; i < 100 && !decided; ++i) {
    ASSERT_TRUE(SendUdp6(veth.peer(), "2001:db8::9", "2001:db8::10", 5353));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto record = HotRecord("2001:db8::9");
    decided = record && record->DstPort == 5353;
  }
  ASSERT_TRUE(decided);
  EXPECT_FALSE(HotRecord("2001:db8::10"));
  Status read = capture.Stop();
  EXPECT_TRUE(read.ok()) << read.error().text;
}

}  // namespace
}  // namespace dz::intake
