// The syslog receiver end to end: datagrams sent over loopback UDP to a socket served by
// the real read loop, decided against a loaded source list, observed through the
// counters, the hot cache, the repeat buffer and the service and main logs.
#include "intake/syslog_server.h"
#include "app/reload.h"
#include "base/clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/runtime.h"
#include "detect/detection.h"
#include "engine/engine.h"
#include "fakes/dns_server.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::intake {
namespace {

using namespace std::chrono_literals;
using testing::FakeDnsServer;

// The lines come back without their newline, so a sample that ends in its action field really has
// nothing after it when it is sent.
std::vector<std::string> Samples(const std::string& name) {
  std::ifstream in(std::string(DZ_TESTDATA) + "/syslog/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Read from disk at the first call and kept for the life of the process. Tests index the lines by
// position, so the order of the sample file is part of what they check.
const std::vector<std::string>& FortiGate() {
  static const auto lines = Samples("fortigate-cef.log");
  return lines;
}

const std::vector<std::string>& Kata() {
  static const auto lines = Samples("kata-cef.log");
  return lines;
}

// A UDP socket on a free loopback port and a socket that sends to it.
struct LoopbackSocket {
  LoopbackSocket() {
    socket = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sender = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    address.sin_family = AF_INET;
    // The port is left at zero by the value-initialised address, so bind lets the kernel choose a
    // free one. getsockname then writes the chosen port back into the same structure, which Send
    // and port() read.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot bind a loopback UDP socket";
    }
  }
  // The result of sendto is ignored; a datagram that gets lost shows up in Exchange as a count
  // short of its target. An empty view sends a zero-length datagram, which UDP delivers like any
  // other.
  void Send(std::string_view datagram) const {
    ::sendto(sender.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
             sizeof address);
  }
  int port() const { return ntohs(address.sin_port); }

  UniqueFd socket;
  UniqueFd sender;
  sockaddr_in address{};
};

// Sends the datagrams while `serve` reads the socket `fd` on its own thread; once every
// one has been read (counted by the engine), shuts the socket down, which ends `serve`
// after the last is handled.
void Exchange(const engine::Engine& engine, const LoopbackSocket& to, int fd,
              const std::vector<std::string>& datagrams, const std::function<void()>& serve) {
  const std::atomic<int64_t>& received = engine.counters.syslogMessages;
  const int64_t target = received + static_cast<int64_t>(datagrams.size());
  std::thread reader(serve);
  for (const std::string& datagram : datagrams) to.Send(datagram);
  for (int i = 0; i < 3000 && received < target; ++i) std::this_thread::sleep_for(10ms);
  ::shutdown(fd, SHUT_RD);
  reader.join();
  EXPECT_EQ(received, target);
}

// True when this process may pass rmem_max (CAP_NET_ADMIN).
bool MayForceReceiveBuffer() {
  // Finds out by trying the privileged option on a throw-away socket, which leaves the sockets
  // under test untouched.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int bytes = 1 << 20;
  return ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
}

// The time seen through the scoped clock. It stands still unless a test moves it, so datagrams
// delivered back to back carry the same time however slow the machine is. Atomic, because the
// serving thread may read it while the test thread owns it.
std::atomic<int64_t> g_repeatNow{1000};
int64_t RepeatNow() { return g_repeatNow.load(); }

// The engine's counter values at construction; each call gives the change since.
struct CounterDelta {
  explicit CounterDelta(const engine::Engine& engine) : counters(engine.counters) {}
  int64_t Syslog() const { return counters.syslogMessages - syslog; }
  int64_t Fortigate() const { return counters.fortigateMessages - fortigate; }
  int64_t Scanned() const { return counters.scannedAddresses - scanned; }

  const engine::Counters& counters;
  int64_t syslog = counters.syslogMessages, fortigate = counters.fortigateMessages,
          scanned = counters.scannedAddresses;
};

// A fresh private root with logs on files, default settings with FortiGate analysis on,
// and an inline runtime without resolvers or zones whose source list (ID 12) names
// 198.51.100.23, 192.0.2.21 and 203.0.113.77.
class SyslogServerTest : public ::testing::Test {
 protected:
  std::optional<dz::clock::ScopedClock> clock_;
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    savedTrace_ = log::TraceOn();
    log::SetTrace(false);
    log::SetDebug(false);
    ASSERT_TRUE(sources::CreateDB().ok());
    rt_ = testing::MakeRuntime();
    ASSERT_TRUE(rt_);
    dz::app::LoadSettings(*rt_);
    Set([](settings::Config& c) { c.DizidoDUrozavaFortigateEnable = 1; });
    std::filesystem::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs(*store().Current()));
    // The settings named the root's resolver: no check asks one unless a test says so.
    engine().resolvers.store(std::make_shared<const engine::ResolverList>());
    engine().zones.store(std::make_shared<const engine::RBLZoneTable>());
    clock_.emplace(RepeatNow);
    testing::WriteFile(paths::SourcesDir() + "/12", "198.51.100.23\n192.0.2.21\n203.0.113.77\n");
    LoadList();
  }
  void TearDown() override {
    rt_.reset();  // a queued one's threads end while the clock still stands
    clock_.reset();
    log::SetDebug(savedDebug_);
    log::SetTrace(savedTrace_);
  }

  settings::Store& store() { return rt_->settings(); }
  engine::Engine& engine() { return rt_->engine(); }
  detect::Detection& detection() { return rt_->detection(); }
  size_t RepeatBufferSize() { return detection().decider().RepeatBufferSize(); }
  // A fresh runtime in place of the test's (empty caches, repeat buffer and counters, no
  // resolvers or zones) with the settings and switches in force, holding the source list
  // again.
  void Renew(app::Runtime::Mode mode) {
    std::unique_ptr<app::Runtime> next = testing::MakeRuntime(mode, testing::ShortLimits(), false);
    ASSERT_TRUE(next);
    next->settings().Adopt(store());
    rt_ = std::move(next);
    Status started = rt_->Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
    LoadList();
  }
  void LoadList() {
    ASSERT_TRUE(testing::LoadData(*rt_).ok());
    ASSERT_TRUE(engine().data.Loaded());
  }
  void UseResolver(const std::string& address) {
    engine().resolvers.store(std::make_shared<const engine::ResolverList>(engine::ResolverList{address}));
  }

  void Set(const std::function<void(settings::Config&)>& change) { store().Update(change); }

  // The datagrams through HandleSyslogMessages on a fresh loopback socket.
  void Deliver(const std::vector<std::string>& datagrams) {
    LoopbackSocket s;
    Exchange(engine(), s, s.socket.get(), datagrams,
             [&] { HandleSyslogMessages(detection(), s.socket.get()); });
  }

  // Reads the whole log again at each call, one JSON object per line. A line that is not valid
  // JSON makes parse throw, which fails the test.
  static std::vector<nlohmann::json> Records(const std::string& path) {
    std::vector<nlohmann::json> records;
    std::istringstream lines(testing::ReadFile(path));
    for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
    return records;
  }
  // Records of the log with the level and exactly the message.
  static std::vector<nlohmann::json> Find(const std::string& path, std::string_view level,
                                          std::string_view message) {
    std::vector<nlohmann::json> found;
    for (auto& r : Records(path)) {
      // The whole message has to match, so an expected text also pins its punctuation and spacing.
      // A record lacking one of the fields yields null here and does not match.
      if (r["level"] == level && r["message"] == message) found.push_back(r);
    }
    return found;
  }
  static size_t Service(std::string_view level, std::string_view message) {
    return Find(paths::ServiceLog(), level, message).size();
  }
  static size_t Main(std::string_view message) { return Find(paths::MainLog(), "info", message).size(); }
  // Counts the main log whatever the text, so that a test can show that no detection was logged
  // besides those it names.
  static size_t MainLines() { return Records(paths::MainLog()).size(); }

  std::optional<engine::AddressRecord> Hot(std::string_view address) {
    for (auto& r : engine().hot.Records()) {
      if (r.IPStr == address) return r;
    }
    return std::nullopt;
  }

  testing::PrivateRoot root_;
  std::unique_ptr<app::Runtime> rt_;
  bool savedDebug_ = false, savedTrace_ = false;
};

TEST_F(SyslogServerTest, ParsersAnswerForEverySample) {
  const auto& f = FortiGate();
  const auto& k = Kata();
  struct Case {
    std::string message;
    bool fortigate, kata;
  };
  const Case cases[] = {
      {f[0], true, false},   // act=close
      {f[1], true, false},   // act=accept
      {f[2], true, false},   // act=deny: handled by ignoring it
      {f[3], false, false},  // the action ends the message
      {f[4], false, false},  // native key=value form
      {k[0], false, true},
      {k[1], false, true},
      {k[2], false, false},  // more fields after the address: no address
      {k[3], false, false},  // address "1.2" is corrupted
      // Bytes that are not UTF-8 still match: a Latin-1 host name, a cut character.
      {"<189>Mar 14 09:27:02 FGT-\xe9st CEF:0|x src=203.0.113.45 dst=192.0.2.20 dpt=443 act=close ", true,
       false},
      {"<134>x CEF:0|Kaspersky Anti Targeted Attack|5|url_web|x\xc3|sourceServiceName=203.0.113.9", false,
       true},
      // A character cut inside the address field leaves no address.
      {"<134>x CEF:0|Kaspersky Anti Targeted Attack|5|url_web|x|sourceServiceName=203.0.113.9\xc3", false,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseFortiGateSyslog(detection(), c.message), c.fortigate) << c.message;
    EXPECT_EQ(ParseKataEvent(detection(), c.message), c.kata) << c.message;
  }
}

TEST_F(SyslogServerTest, FortiGateSamplesAreCountedAndOnlyAllowedTrafficDecided) {
  store().switches.fortigateVerbose = true;
  CounterDelta delta(engine());
  Deliver(FortiGate());

  EXPECT_EQ(delta.Syslog(), 5);
  EXPECT_EQ(delta.Fortigate(), 3);  // close, accept and deny match; deny is not decided
  EXPECT_EQ(delta.Scanned(), 2);
  EXPECT_EQ(RepeatBufferSize(), 2u);

  auto accepted = Hot("198.51.100.23");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->CachesResult, "BAD");
  EXPECT_EQ(accepted->DstPort, 22);
  auto closed = Hot("203.0.113.45");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->CachesResult, "UNKNOWN");
  EXPECT_EQ(closed->DstPort, 443);
  EXPECT_FALSE(Hot("198.51.100.99"));

  EXPECT_EQ(
      Main("Detected bad IP [198.51.100.23]:22 (Unknown) Destination 192.0.2.21 Personal Source id: 12"), 1u);
  EXPECT_EQ(MainLines(), 1u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(Service("info", "Not Fortigate message <" + FortiGate()[i] + ">"), i >= 3 ? 1u : 0u) << i;
  }
}

TEST_F(SyslogServerTest, DebugModeExplainsDeniedLinesAndReportsOtherForms) {
  log::SetDebug(true);  // logs stay on their files: they were opened before
  CounterDelta delta(engine());
  Deliver({FortiGate()[2], FortiGate()[3]});

  EXPECT_EQ(delta.Fortigate(), 1);
  EXPECT_EQ(delta.Scanned(), 0);
  EXPECT_EQ(Service("info",
                    "Fortigate decoded message From:FGT-EDGE-01 src=198.51.100.99, dst=192.0.2.22:3389 "
                    "action=[deny] SKIP=deny"),
            1u);
  EXPECT_EQ(Service("info", "Not Fortigate message <" + FortiGate()[3] + ">"), 1u);
}

// Source and destination of this sample are both in the source list, so the single main log line
// shows that the method selects one of them and does not decide both. The destination then appears
// twice in the line, as the decided address and as the destination.
TEST_F(SyslogServerTest, MethodDstDecidesTheDestination) {
  Set([](settings::Config& c) { c.DizidoDUrozavaFortigateMethod = "dst"; });
  Deliver({FortiGate()[1]});

  EXPECT_EQ(Main("Detected bad IP [192.0.2.21]:22 (Unknown) Destination 192.0.2.21 Personal Source id: 12"),
            1u);
  EXPECT_EQ(MainLines(), 1u);
  EXPECT_TRUE(Hot("192.0.2.21"));
  EXPECT_FALSE(Hot("198.51.100.23"));
}

TEST_F(SyslogServerTest, EmptyAddressIsCorruptedAndNotDecided) {
  Set([](settings::Config& c) { c.DizidoDUrozavaFortigateMethod = "dst"; });
  store().switches.fortigateVerbose = true;
  const std::string line =
      "<189>Mar 14 09:27:00 FGT-EDGE-01 CEF:0|x src=198.51.100.23 spt=1 dst= dpt=22 act=accept x";
  CounterDelta delta(engine());
  Deliver({line});

  EXPECT_EQ(delta.Fortigate(), 1);
  EXPECT_EQ(delta.Scanned(), 0);
  EXPECT_EQ(RepeatBufferSize(), 0u);
  EXPECT_EQ(Service("error", ": Fortigate decoded corrupted, IPStr!"), 1u);
  EXPECT_EQ(Service("info", "Not Fortigate message <" + line + ">"), 1u);
}

TEST_F(SyslogServerTest, RepeatWithinTheWindowIsPassedOver) {
  const std::string& line = FortiGate()[1];
  CounterDelta delta(engine());
  Deliver({line, line});
  EXPECT_EQ(delta.Scanned(), 1);
  EXPECT_TRUE(ParseFortiGateSyslog(detection(), line));  // handled, though passed over
  EXPECT_EQ(delta.Scanned(), 1);

  g_repeatNow += 5;  // DizidoDUrozavaMaxBufferTTL
  Deliver({line});
  g_repeatNow -= 5;
  EXPECT_EQ(delta.Scanned(), 2);
  EXPECT_EQ(
      Main("Detected bad IP [198.51.100.23]:22 (Unknown) Destination 192.0.2.21 Personal Source id: 12"), 2u);
}

TEST_F(SyslogServerTest, NothingIsDecidedWhileDataIsNotLoaded) {
  std::filesystem::remove(paths::SourcesDir() + "/12");
  ASSERT_TRUE(testing::LoadData(*rt_).ok());  // an empty directory leaves the flag clear
  ASSERT_FALSE(engine().data.Loaded());
  log::SetDebug(true);
  CounterDelta delta(engine());
  Deliver({FortiGate()[1]});

  EXPECT_EQ(delta.Fortigate(), 1);
  EXPECT_EQ(delta.Scanned(), 0);
  EXPECT_EQ(RepeatBufferSize(), 1u);  // stamped all the same
  EXPECT_EQ(Service("debug", "198.51.100.23: Aborting, Waiting Cache to be fully loaded..."), 1u);
  EXPECT_EQ(MainLines(), 0u);
}

TEST_F(SyslogServerTest, KataEventsAreDecidedWithTheirPortAndWithoutRepeatBuffer) {
  FakeDnsServer dns;
  testing::ScopedDnsPort dnsPort{dns.port()};
  UseResolver(FakeDnsServer::kAddress);
  dns.Set("77.113.0.203.in-addr.arpa", {FakeDnsServer::Behaviour::Answer, {"mx.example.test."}});
  store().switches.fortigateVerbose = true;
  const auto& k = Kata();
  CounterDelta delta(engine());
  Deliver({k[0], k[0], k[1], k[2], k[3]});

  EXPECT_EQ(delta.Syslog(), 5);
  EXPECT_EQ(delta.Fortigate(), 0);
  EXPECT_EQ(delta.Scanned(), 3);  // the second file_mail event is decided again
  EXPECT_EQ(RepeatBufferSize(), 0u);

  EXPECT_EQ(Main("Detected bad IP [203.0.113.77]:25 (mx.example.test) Destination file_mail"), 2u);
  EXPECT_EQ(Main("Detected bad IP [203.0.113.77]:25 (mx.example.test) Destination 203.0.113.77 Personal "
                 "Source id: 12"),
            2u);
  EXPECT_EQ(Main("Detected bad IP [198.51.100.61]:22 (Unknown) Destination url_web"), 1u);
  EXPECT_EQ(MainLines(), 5u);

  auto url = Hot("198.51.100.61");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->CachesResult, "UNKNOWN");
  EXPECT_EQ(url->DstPort, 22);
  // A field that is no address is never kept, nor decided.
  EXPECT_FALSE(Hot("198.51.100.62 dpt=445 proto=TCP"));
  EXPECT_FALSE(Hot("198.51.100.62"));

  EXPECT_EQ(Service("error", "1.2: Kaspersky Kata decoded corrupted, IPStr!"), 1u);
  EXPECT_EQ(Service("error", "198.51.100.62 dpt=445 proto=TCP: Kaspersky Kata decoded corrupted, IPStr!"),
            1u);
  // Only the corrupted events go on to the FortiGate parser.
  EXPECT_EQ(Service("info", "Not Fortigate message <" + k[2] + ">"), 1u);
  EXPECT_EQ(Service("info", "Not Fortigate message <" + k[3] + ">"), 1u);
  EXPECT_EQ(Service("info", "Not Fortigate message <" + k[0] + ">"), 0u);
}

TEST_F(SyslogServerTest, KataBurstOnTheDaemonsQueuedPathDecidesEveryEvent) {
  FakeDnsServer dns;
  testing::ScopedDnsPort dnsPort{dns.port()};
  // The daemon's runtime: the receiver hands each batch to the check stage.
  ASSERT_NO_FATAL_FAILURE(Renew(app::Runtime::Mode::Queued));
  ASSERT_NE(detection().Stage(), nullptr);
  UseResolver(FakeDnsServer::kAddress);
  // Unanswered, so the first event's check is still under way when the others come.
  dns.Set("77.113.0.203.in-addr.arpa", {FakeDnsServer::Behaviour::Silent});
  CounterDelta delta(engine());
  const int64_t bad = engine().counters.badAddresses;
  Deliver(std::vector<std::string>(5, Kata()[0]));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (MainLines() < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  rt_->Stop();

  const std::string announced = "Detected bad IP [203.0.113.77]:25 (Unknown) Destination file_mail";
  const std::string decided =
      "Detected bad IP [203.0.113.77]:25 (Unknown) Destination 203.0.113.77 Personal Source id: 12";
  std::vector<std::string> lines;
  for (auto& r : Records(paths::MainLog())) lines.push_back(r["message"]);
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {announced, decided});
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(delta.Scanned(), 5);
  EXPECT_EQ(engine().counters.badAddresses - bad, 5);
  EXPECT_EQ(dns.queries("77.113.0.203.in-addr.arpa"), 1);
}

TEST_F(SyslogServerTest, Ipv6AddressesAreTakenInTheirCanonicalTextWithTheSwitchOn) {
  const std::string fortigate =
      "<189>Mar 14 09:27:03 FGT-EDGE-01 CEF:0|Fortinet|Fortigate|v7.2.5|00013|traffic:forward accept|3|"
      "src=2001:DB8:0:0::5 spt=40024 dst=2001:db8::21 dpt=443 proto=6 act=accept x";
  const std::string kata =
      "<134>Mar 14 09:30:06 kata-central CEF:0|AO Kaspersky Lab|Kaspersky Anti Targeted Attack "
      "Platform|5.1.0.532|url_web|Malicious URL|7|sourceServiceName=2001:db8:0:0:0:0:0:77";
  struct Case {
    int64_t ipv6;
    std::string fortigateSource, kataSource;  // "": the event is dropped
  } cases[] = {
      // Switched off, FortiGate texts go on as they were written, and a KATA field is no
      // IPv4 address.
      {0, "2001:DB8:0:0::5", ""},
      {1, "2001:db8::5", "2001:db8::77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ipv6);
    Set([&](settings::Config& config) { config.DizidoDUrozavaIPv6 = c.ipv6; });
    ASSERT_NO_FATAL_FAILURE(Renew(app::Runtime::Mode::Inline));
    CounterDelta delta(engine());
    Deliver({fortigate, fortigate, kata});

    const size_t kataKept = c.kataSource.empty() ? 0 : 1;
    EXPECT_EQ(delta.Fortigate(), 2);
    EXPECT_EQ(delta.Scanned(), 1 + static_cast<int64_t>(kataKept));  // the repeated line is passed over
    EXPECT_EQ(RepeatBufferSize(), 1u);
    auto source = Hot(c.fortigateSource);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->DstPort, 443);
    if (kataKept == 1) {
      auto event = Hot(c.kataSource);
      ASSERT_TRUE(event);
      EXPECT_EQ(event->DstPort, 22);
    }
    EXPECT_EQ(engine().hot.Records().size(), 1u + kataKept);
  }
}

TEST_F(SyslogServerTest, LongDatagramsAreCutTo1024Bytes) {
  store().switches.fortigateVerbose = true;
  const std::string fieldsFirst = FortiGate()[1] + " " + std::string(1500 - FortiGate()[1].size() - 1, 'p');
  const std::string header = "<189>Mar 14 09:27:01 FGT-EDGE-01 CEF:0|pad=";
  const std::string fieldsLate = header + std::string(1100, 'p') +
                                 " src=198.51.100.23 spt=1 dst=192.0.2.21 dpt=22 act=accept x " +
                                 std::string(300, 'q');
  const std::string kataHead =
      "<134>Mar 14 09:30:05 kata CEF:0|AO Kaspersky Lab|Kaspersky Anti Targeted Attack "
      "Platform|5.1|url_web|x|7|"
      "sourceServiceName=203.0.113.88 cs2=";
  const std::string kata = kataHead + std::string(1500 - kataHead.size(), 'k');
  ASSERT_EQ(fieldsFirst.size(), 1500u);
  CounterDelta delta(engine());
  Deliver({fieldsFirst, fieldsLate, kata});

  EXPECT_EQ(delta.Fortigate(), 1);
  EXPECT_EQ(delta.Scanned(), 1);
  EXPECT_TRUE(Hot("198.51.100.23"));
  EXPECT_EQ(Service("info", "Not Fortigate message <" + fieldsLate.substr(0, 1024) + ">"), 1u);
  // The KATA field runs to the end of what was read: no address, so the event is dropped,
  // kept nowhere, and its line shows only the field's start.
  const size_t start = kata.find("203.0.113.88");
  EXPECT_FALSE(Hot(kata.substr(start, 1024 - start)));
  EXPECT_EQ(engine().hot.Records().size(), 1u);
  EXPECT_EQ(Service("error", kata.substr(start, 64) + ": Kaspersky Kata decoded corrupted, IPStr!"), 1u);
}

TEST_F(SyslogServerTest, FortiGateDisabledCountsButDoesNotAnalyse) {
  Set([](settings::Config& c) { c.DizidoDUrozavaFortigateEnable = 0; });
  store().switches.fortigateVerbose = true;
  CounterDelta delta(engine());
  Deliver({FortiGate()[1], Kata()[1]});

  EXPECT_EQ(delta.Syslog(), 2);
  EXPECT_EQ(delta.Fortigate(), 0);
  EXPECT_EQ(delta.Scanned(), 1);  // the KATA event only
  EXPECT_FALSE(Hot("198.51.100.23"));
  EXPECT_EQ(Service("info", "Recieve message but fortigate disabled" + FortiGate()[1]), 1u);
}

TEST_F(SyslogServerTest, ServeLogsItsLifeAndEndsOnShutdown) {
  log::SetTrace(true);
  LoopbackSocket s;
  const int fd = s.socket.get();
  const std::string address = "127.0.0.1:" + std::to_string(s.port());
  UniqueFd owned = std::move(s.socket);
  CounterDelta delta(engine());
  Exchange(engine(), s, fd, {"", FortiGate()[4]},
           [&] { ServeSyslog(detection(), std::move(owned), address); });

  EXPECT_EQ(delta.Syslog(), 2);  // an empty datagram is a message, not an end
  EXPECT_EQ(Service("info", "Syslog server started. Listening on " + address), 1u);
  EXPECT_EQ(Service("trace", "Received UDP packet"), 1u);
  EXPECT_EQ(Service("trace", "Received syslog message: <>"), 1u);
  EXPECT_EQ(Service("trace", "Received syslog message: <" + FortiGate()[4] + ">"), 1u);
  auto ended = Find(paths::ServiceLog(), "error", "Error reading syslog message:");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["error"], "read udp: use of closed network connection");
  EXPECT_EQ(Service("trace", "handleSyslogMessages() END"), 1u);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by the server
}

TEST_F(SyslogServerTest, DatagramsBeyondOneBatchAreHandledInArrivalOrder) {
  log::SetTrace(true);
  std::vector<std::string> datagrams;
  for (int i = 0; i < 150; ++i) datagrams.push_back(i % 50 == 7 ? "" : fmt::format("m{:03}", i));
  datagrams.push_back(FortiGate()[1]);
  CounterDelta delta(engine());
  Deliver(datagrams);

  EXPECT_EQ(delta.Syslog(), 151);
  EXPECT_EQ(delta.Fortigate(), 1);
  EXPECT_TRUE(Hot("198.51.100.23"));
  std::vector<std::string> received;
  for (auto& r : Records(paths::ServiceLog())) {
    const std::string message = r["message"];
    if (message.starts_with("Received syslog message: <")) received.push_back(message);
  }
  ASSERT_EQ(received.size(), datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) {
    EXPECT_EQ(received[i], "Received syslog message: <" + datagrams[i] + ">") << i;
  }
  EXPECT_EQ(Find(paths::ServiceLog(), "error", "Error reading syslog message:").size(), 1u);
}

TEST_F(SyslogServerTest, ServeSizesTheReceiveBufferAndLogsWhatTheKernelGave) {
  struct Case {
    int64_t setting;
    int asked;
  };
  const Case cases[] = {{0, static_cast<int>(settings::kDefaultSyslogReceiveBuffer)},
                        {3 << 20, 3 << 20},
                        {int64_t{1} << 40, INT_MAX / 2}};
  for (const Case& c : cases) {
    Set([&](settings::Config& config) { config.DizidoDUrozavaSyslogReceiveBuffer = c.setting; });
    LoopbackSocket s;
    const int fd = s.socket.get();
    UniqueFd owned = std::move(s.socket);
    Exchange(engine(), s, fd, {}, [&] { ServeSyslog(detection(), std::move(owned), "127.0.0.1"); });
  }
  std::vector<std::string> lines;
  for (auto& r : Records(paths::ServiceLog())) {
    const std::string message = r["message"];
    if (message.starts_with("Syslog receive buffer: ")) lines.push_back(message);
  }
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    // The kernel reports twice what it keeps for data, and caps SO_RCVBUF without the
    // capability to pass rmem_max.
    const std::string suffix = fmt::format(" bytes (asked {})", cases[i].asked);
    ASSERT_TRUE(lines[i].ends_with(suffix)) << lines[i];
    const std::string granted = lines[i].substr(23, lines[i].size() - 23 - suffix.size());
    EXPECT_GT(std::stoll(granted), 0) << lines[i];
    if (MayForceReceiveBuffer() && i == 1) {
      EXPECT_EQ(std::stoll(granted), 2 * int64_t{3 << 20}) << lines[i];
    }
  }
}

TEST_F(SyslogServerTest, StartFailuresAreLoggedAndReturn) {
  EXPECT_EQ(SyslogListenAddress(*store().Current()), "0.0.0.0:5514");

  LoopbackSocket busy;  // 0.0.0.0 conflicts with the port bound on 127.0.0.1
  Set([&](settings::Config& c) { c.DizidoDUrozavaSyslogUDPPort = busy.port(); });
  EXPECT_EQ(SyslogListenAddress(*store().Current()), "0.0.0.0:" + std::to_string(busy.port()));
  EXPECT_EQ(SyslogReceiver::Open(detection()), nullptr);
  auto refused = Find(paths::ServiceLog(), "error", "Error starting syslog server:");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0]["error"].get<std::string>().find("Address already in use"), std::string::npos);

  Set([](settings::Config& c) { c.DizidoDUrozavaSyslogUDPPort = 70000; });
  EXPECT_EQ(SyslogReceiver::Open(detection()), nullptr);
  auto invalid = Find(paths::ServiceLog(), "error", "StartSyslogServer");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]["error"], "address 70000: invalid port");
}

// Whoever shares detections hears each bad decision once, with how its address came: a
// FortiGate log, a KATA event, or a check of its own; good ones are not reported. The same
// with the check stage deciding, where a KATA event can follow a check under way.
TEST_F(SyslogServerTest, BadDecisionsReachTheReporterWithHowTheyCame) {
  struct Heard {
    std::string address;
    detect::Intake intake;
    int64_t port;
  };
  for (const detect::Detection::Mode mode :
       {detect::Detection::Mode::Inline, detect::Detection::Mode::Queued}) {
    Renew(app::Runtime::Mode::Inline);
    std::mutex mu;
    std::vector<Heard> heard;
    detect::Detection::Options options;
    options.mode = mode;
    options.reporter = [&](const detect::Reported& r) {
      std::lock_guard lock(mu);
      heard.push_back({r.record.IPStr, r.intake, r.port});
    };
    detect::Detection own(engine(), rt_->enforcement(), options);
    ASSERT_TRUE(own.Start().ok());
    EXPECT_TRUE(ParseFortiGateSyslog(own, FortiGate()[1]));  // 198.51.100.23, listed, port 22
    EXPECT_TRUE(ParseKataEvent(own, Kata()[0]));             // 203.0.113.77, listed
    EXPECT_TRUE(ParseKataEvent(own, Kata()[1]));             // 198.51.100.61, not listed
    own.QueueDecision(443, "192.0.2.1", engine().hot.Get("192.0.2.21"));
    auto count = [&] {
      std::lock_guard lock(mu);
      return heard.size();
    };
    for (int i = 0; i < 500 && count() < 3; ++i) std::this_thread::sleep_for(10ms);
    own.Stop();
    std::lock_guard lock(mu);
    ASSERT_EQ(heard.size(), 3u);
    std::sort(heard.begin(), heard.end(),
              [](const Heard& a, const Heard& b) { return a.address < b.address; });
    EXPECT_EQ(heard[0].address, "192.0.2.21");
    EXPECT_EQ(heard[0].intake, detect::Intake::Checked);
    EXPECT_EQ(heard[0].port, 443);
    EXPECT_EQ(heard[1].address, "198.51.100.23");
    EXPECT_EQ(heard[1].intake, detect::Intake::FortiGate);
    EXPECT_EQ(heard[1].port, 22);
    EXPECT_EQ(heard[2].address, "203.0.113.77");
    EXPECT_EQ(heard[2].intake, detect::Intake::Kata);
  }
}

}  // namespace
}  // namespace dz::intake
