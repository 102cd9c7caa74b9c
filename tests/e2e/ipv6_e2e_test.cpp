// IPv6 through the whole daemon, between two network namespaces of the test's own joined
// by a veth pair: a peer whose /64 is listed sends UDP, the capture decides it BAD, the
// inet6 companion set receives it and a real ip6tables rule on the set drops what it sends
// next; a FortiGate syslog line naming an address of a listed /48 is decided the same way.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "fakes/netns.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kSyslogPort = 5517;
const std::string kPeer = "2001:db8:66:1::5";  // in the listed 2001:db8:66:1::/64
const std::string kHost = "2001:db8:66:1::10";

// Packets the DROP rule on the set has matched so far.
long Dropped(const NamespacePair& ns) {
  const std::string rules = Shell(ns.InHost("ip6tables -L INPUT -v -x -n"));
  for (size_t at = 0; (at = rules.find('\n', at)) != std::string::npos;) {
    const size_t end = rules.find('\n', ++at);
    const std::string line = rules.substr(at, end - at);
    if (line.find("match-set dzblock6 src") != std::string::npos)
      return std::strtol(line.c_str(), nullptr, 10);
  }
  return -1;
}

bool InSet(const NamespacePair& ns, const std::string& address) {
  return Quiet(ns.InHost("ipset test dzblock6 " + address)) == 0;
}

class IPv6E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PrepareCaptureRoot(root, "2001:DB8:66:1::/64\n2001:db8:77::/48\n198.51.100.0/24\n"));
    root.setSetting("DizidoDUrozavaIPv6", "1");
    root.setSetting("DizidoDUrozavaIpSetEnabled", "1");
    root.setSetting("DizidoDUrozavaIpSetObject", "dzblock");
    root.setSetting("DizidoDUrozavaIpSetTimeout", "30");
    root.setSetting("DizidoDUrozavaSyslogEnabled", "1");
    root.setSetting("DizidoDUrozavaSyslogUDPPort", std::to_string(kSyslogPort));
    root.setSetting("DizidoDUrozavaFortigateEnable", "1");
  }
  PrivateRoot root;
};

TEST_F(IPv6E2E, ListedPeerIsCapturedBlockedAndDroppedAndASyslogLineIsDecided) {
  NamespacePair ns("dz6", kHost + "/64", kPeer + "/64");
  ASSERT_TRUE(ns.ok()) << "cannot make the namespaces (needs root)";
  ChildProcess d(root.at("/daemon"), ns.InHost(Executable({"-trace"})));
  ASSERT_TRUE(d.WaitForErr("Starting to read packets")) << d.err();
  const std::string saved = Shell(ns.InHost("ipset save dzblock6"));
  ASSERT_NE(saved.find("create dzblock6 hash:net family inet6"), std::string::npos) << saved;
  ASSERT_EQ(Quiet(ns.InHost("ip6tables -A INPUT -p udp -m set --match-set dzblock6 src -j DROP")), 0);
  EXPECT_EQ(Dropped(ns), 0);

  // The peer's first datagram passes and gets it decided and blocked.
  const std::string send = ns.InPeer("bash -c 'echo x > /dev/udp/" + kHost + "/5353'");
  ASSERT_EQ(Quiet(send), 0);
  ASSERT_TRUE(WaitUntil([&] { return InSet(ns, kPeer); })) << d.err();
  EXPECT_EQ(Dropped(ns), 0);
  // Its next datagrams are dropped by the rule.
  ASSERT_TRUE(WaitUntil([&] { return Quiet(send) == 0 && Dropped(ns) >= 1; }))
      << Shell(ns.InHost("ip6tables -L -v -n"));
  EXPECT_FALSE(InSet(ns, kHost)) << "the host's own address is never captured";

  // A FortiGate line naming an address of a listed /48 (written in long form).
  const std::string line =
      "<189>Mar 14 09:27:03 FGT-EDGE-01 CEF:0|Fortinet|Fortigate|v7.2.5|00013|traffic:forward accept|3|"
      "src=2001:DB8:77:0:0:0:0:9 spt=40024 dst=2001:db8::21 dpt=443 proto=6 act=accept x";
  ASSERT_EQ(Quiet(ns.InHost("bash -c 'printf %s \"" + line + "\" > /dev/udp/127.0.0.1/" +
                            std::to_string(kSyslogPort) + "'")),
            0);
  ASSERT_TRUE(WaitUntil([&] { return InSet(ns, "2001:db8:77::9"); })) << d.err();

  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.err();
  for (const char* line :
       {"Detected bad IP [2001:db8:66:1::5]:5353 (Unknown) Destination 2001:db8:66:1::10 "
        "Personal Source id: 7",
        "Remediation done on [2001:db8:66:1::5] (Unknown) inside the IPSet group dzblock6",
        "Detected bad IP [2001:db8:77::9]:443 (Unknown) Destination 2001:db8::21 Personal Source id: 7",
        "Remediation done on [2001:db8:77::9] (Unknown) inside the IPSet group dzblock6"}) {
    EXPECT_NE(d.err().find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace dz::testing
