// The running daemon never blocks the host it runs on. Between two network namespaces of
// the test's own, with a source list that lists loopback, multicast and the host's own
// address beside an ordinary network (as a bogon list does), the peer sends spoofed frames
// on the veth, FortiGate syslog lines and KATA events: the ordinary addresses reach the
// kernel ipset and the nftables set, the others never do, each refusal has its line in the
// service log, and the daemon stays up.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "child_process.h"
#include "fakes/netns.h"
#include "intake/frames.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHost = "203.0.113.10";
const std::string kPeer = "203.0.113.5";  // not listed
constexpr uint16_t kSyslogPort = 5514;    // the host namespace is the test's own
const std::string kProbe = "198.51.100.1";

// The peer's senders. A socket stays in the namespace it was made in, so both are made
// inside the peer's and used from the test's thread.
class Peer {
 public:
  explicit Peer(const NamespacePair& ns) {
    hostMac_ = Mac(Shell(ns.InHost("cat /sys/class/net/veth0/address")));
    InNamedNetns(ns.peer(), [&] {
      frames_ = UniqueFd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
      datagrams_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ifindex_ = static_cast<int>(::if_nametoindex("veth1"));
    });
  }
  bool ok() const { return frames_ && datagrams_ && ifindex_ > 0 && hostMac_.size() == 6; }

  // A UDP frame from the source, written straight onto the peer's end: whatever the
  // kernel then does with a martian source, the capture on the host's end sees it first.
  bool SendFrame(const std::string& source) const {
    Bytes frame = EthernetUdp(source, 40000, kHost, 5353);
    std::copy(hostMac_.begin(), hostMac_.end(), frame.begin());
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = ifindex_;
    to.sll_halen = 6;
    std::copy(hostMac_.begin(), hostMac_.end(), to.sll_addr);
    return ::sendto(frames_.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(frame.size());
  }

  bool SendSyslog(const std::string& line) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSyslogPort);
    ::inet_pton(AF_INET, kHost.c_str(), &to.sin_addr);
    return ::sendto(datagrams_.get(), line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(line.size());
  }

 private:
  static Bytes Mac(const std::string& text) {
    unsigned v[6];
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
      return {};
    return Bytes(v, v + 6);
  }
  Bytes hostMac_;
  UniqueFd frames_, datagrams_;
  int ifindex_ = 0;
};

std::string FortiGateLine(const std::string& source) {
  return "<189>Mar 14 09:26:54 FGT-EDGE-01 CEF:0|Fortinet|Fortigate|v7.2.5|00013|traffic:forward accept|3|"
         "deviceExternalId=FGT60F0000000001 src=" +
         source + " spt=40022 dst=192.0.2.21 dpt=22 proto=6 act=accept FTNTFGTpolicyid=7 app=SSH";
}

std::string KataLine(const std::string& address) {
  return "<134>Mar 14 09:30:02 kata-central CEF:0|AO Kaspersky Lab|Kaspersky Anti Targeted Attack "
         "Platform|5.1.0.532|url_web|Malicious URL|7|rt=1710408602000 request=http://bad.example.test/ "
         "sourceServiceName=" +
         address;
}

// Addresses in the daemon's ipset.
std::set<std::string> IpsetEntries(const NamespacePair& ns) {
  std::set<std::string> entries;
  std::istringstream lines(Shell(ns.InHost("ipset save dzblock")));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string verb, set, address;
    if (words >> verb >> set >> address && verb == "add") entries.insert(address);
  }
  return entries;
}

bool InNftSet(const NamespacePair& ns, const std::string& address) {
  return Quiet(ns.InHost("nft get element inet dizidodurozava blocklist '{ " + address + " }'")) == 0;
}

enum class Via { Frame, FortiGate, Kata };

struct Input {
  Via via;
  std::string address;
  // The reason of its "Refused to block" line; "" for an address that is blocked.
  std::string refused;
  // Never decided bad, so nothing of it to wait for; it must only stay out of the sets.
  bool undecided = false;
};

class HostGuardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ordinary network, not one address: each path needs an address of its own, as the
    // repeat buffer passes over a second sighting.
    ASSERT_TRUE(PrepareCaptureRoot(root, "127.0.0.0/8\n" + kHost + "\n224.0.0.0/4\n198.51.100.0/24\n"));
    root.setSetting("DizidoDUrozavaIpSetEnabled", "1");
    root.setSetting("DizidoDUrozavaIpSetObject", "dzblock");
    root.setSetting("DizidoDUrozavaNftEnabled", "1");
    root.setSetting("DizidoDUrozavaSyslogEnabled", "1");
    root.setSetting("DizidoDUrozavaSyslogUDPPort", std::to_string(kSyslogPort));
    root.setSetting("DizidoDUrozavaFortigateEnable", "1");
  }
  std::string ServiceLog() const { return ReadFile(root.at("/var/log/dizidodurozava-service.log")); }
  PrivateRoot root;
};

TEST_F(HostGuardE2E, ListedHostAndReservedAddressesAreNeverBlocked) {
  NamespacePair ns("dzguard", kHost + "/24", kPeer + "/24");
  ASSERT_TRUE(ns.ok()) << "cannot make the namespaces (needs root)";
  Peer peer(ns);
  ASSERT_TRUE(peer.ok()) << "cannot open the peer's sockets";

  ChildProcess d(root.at("/daemon"), ns.InHost(Executable({})));
  // The capture is live once a listed frame gets blocked.
  ASSERT_TRUE(WaitUntil([&] { return peer.SendFrame(kProbe) && IpsetEntries(ns).count(kProbe) == 1; }, 40s))
      << d.err() << ServiceLog();

  // Each loopback source has its own address: one sighting is passed over by the repeat
  // buffer on every path that follows. Five refusals at most, the log's bound per second.
  const Input inputs[] = {
      {Via::Frame, "127.0.0.1", "loopback (127.0.0.0/8)"},
      // Lookups ask for /8 and longer prefixes only: the listed 224.0.0.0/4 matches nothing.
      {Via::Frame, "224.0.0.9", "", /*undecided=*/true},
      // The capture filter leaves the host's own sources out.
      {Via::Frame, kHost, "", /*undecided=*/true},
      {Via::Frame, "198.51.100.7", ""},
      {Via::FortiGate, "127.0.0.2", "loopback (127.0.0.0/8)"},
      {Via::FortiGate, kHost, "address of this host (" + kHost + ")"},
      {Via::FortiGate, "198.51.100.23", ""},
      {Via::Kata, "127.0.0.3", "loopback (127.0.0.0/8)"},
      {Via::Kata, "198.51.100.61", ""},
  };
  std::set<std::string> blocked = {kProbe};
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.address);
    switch (in.via) {
      case Via::Frame:
        ASSERT_TRUE(peer.SendFrame(in.address));
        break;
      case Via::FortiGate:
        ASSERT_TRUE(peer.SendSyslog(FortiGateLine(in.address)));
        break;
      case Via::Kata:
        ASSERT_TRUE(peer.SendSyslog(KataLine(in.address)));
        break;
    }
    if (in.undecided) continue;
    if (in.refused.empty()) {
      blocked.insert(in.address);
      // Each enforcement point has its own worker.
      EXPECT_TRUE(WaitUntil([&] { return IpsetEntries(ns).count(in.address) == 1; })) << ServiceLog();
      EXPECT_TRUE(WaitUntil([&] { return InNftSet(ns, in.address); })) << ServiceLog();
      continue;
    }
    const std::string line = "Refused to block " + in.address + ": " + in.refused;
    EXPECT_TRUE(WaitUntil([&] { return CountLogLines(ServiceLog(), "warn", line) == 1; })) << line << "\n"
                                                                                           << ServiceLog();
  }

  EXPECT_TRUE(d.Alive()) << d.err();
  // Only the ordinary addresses, on both sets.
  EXPECT_EQ(IpsetEntries(ns), blocked);
  for (const Input& in : inputs)
    EXPECT_EQ(InNftSet(ns, in.address), blocked.count(in.address) == 1) << in.address;
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.err();
  // Each refusal has exactly one line, and none went without.
  const std::string log = ServiceLog();
  EXPECT_EQ(log.find("more refused without a line"), std::string::npos) << log;
  for (const Input& in : inputs) {
    if (in.refused.empty()) continue;
    EXPECT_EQ(CountLogLines(log, "warn", "Refused to block " + in.address + ": " + in.refused), 1)
        << in.address << "\n"
        << log;
  }
}

}  // namespace
}  // namespace dz::testing
