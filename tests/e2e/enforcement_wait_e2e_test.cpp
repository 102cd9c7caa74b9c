// "/scan" and TERM against the enforcement workers, through the executable: the daemon in a
// namespace of its own with the local ipset on and REST on the veth address. A scan of a
// listed address answers once the address is in the set, and its record carries the
// stamp. With a FortiGate that accepts and never answers also on, that scan still answers
// within the wait limit while other requests are answered at once, and TERM during a hung
// call ends the daemon within a second, with status 0, the PID file left and the stop
// line counting the abandoned call.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "child_process.h"
#include "fakes/fortigate_server.h"
#include "fakes/netns.h"
#include "fakes/test_ca.h"
#include "remediation/dispatcher.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHost = "203.0.113.10";
const std::string kPeer = "203.0.113.5";
constexpr int kPort = 8093;
constexpr char kKey[] = "enforce-k3y-0123";
constexpr char kFortiKey[] = "fortikey-0123456789abcdef";

struct Answer {
  std::string body;
  Clock::duration took{};
};

// One keyed GET from the daemon's namespace.
Answer KeyedGet(const NamespacePair& ns, const std::string& target) {
  const auto start = Clock::now();
  std::string body = Shell(ns.InHost(
      fmt::format("curl -s --max-time 40 -H 'X-Auth-Token: {}' http://{}:{}{}", kKey, kHost, kPort, target)));
  return {std::move(body), Clock::now() - start};
}

// The answer's content: its verdict and its record's stamp; empty and 0 when it is no
// JSON answer.
nlohmann::json Content(const Answer& a) {
  const auto j = nlohmann::json::parse(a.body, nullptr, false);
  return j.is_object() && j.contains("content") ? j["content"] : nlohmann::json::object();
}
std::string Verdict(const Answer& a) { return Content(a).value("Result", ""); }
int64_t Stamp(const Answer& a) {
  const nlohmann::json content = Content(a);
  if (!content.contains("MemoryRecord")) return 0;
  return content["MemoryRecord"].value("remediationTime", int64_t{0});
}

bool InSet(const NamespacePair& ns, const std::string& address) {
  return Quiet(ns.InHost("ipset test dzblock " + address)) == 0;
}

class EnforcementWaitE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PrepareCaptureRoot(root, "198.51.100.0/24\n"));
    root.setSetting("DizidoDUrozavaIpSetEnabled", "1");
    root.setSetting("DizidoDUrozavaIpSetObject", "dzblock");
    root.setSetting("DizidoDUrozavaEnableHTTP", "1");
    root.setSetting("DizidoDUrozavaHTTPInterface", "veth0");
    root.setSetting("DizidoDUrozavaHTTPPort", std::to_string(kPort));
    root.setSetting("DizidoDUrozavaHTTPApi", kKey);
    fs::permissions(root.at("/etc/brimta-postfix/settings/Daemons/DizidoDUrozavaHTTPApi"),
                    fs::perms::owner_read | fs::perms::owner_write);
  }

  // Starts the daemon in the namespace and waits until it answers scans with data loaded.
  void StartDaemon(const NamespacePair& ns) {
    daemon = std::make_unique<ChildProcess>(root.at("/daemon"), ns.InHost(Executable({"-debug"})));
    ASSERT_TRUE(daemon->WaitForErr(fmt::format("Listen REST API service on {}:{}", kHost, kPort)))
        << daemon->err();
    ASSERT_TRUE(WaitUntil([&] { return Verdict(KeyedGet(ns, "/scan/192.0.2.1")) == "GOOD"; }))
        << daemon->err();
  }

  PrivateRoot root;
  std::unique_ptr<ChildProcess> daemon;
};

TEST_F(EnforcementWaitE2E, ScanAnswersOnceTheAddressIsInTheSet) {
  NamespacePair ns("dzew", kHost + "/24", kPeer + "/24");
  ASSERT_TRUE(ns.ok()) << "cannot make the namespaces (needs root)";
  StartDaemon(ns);
  for (const std::string address : {"198.51.100.31", "198.51.100.32", "198.51.100.33"}) {
    const Answer scan = KeyedGet(ns, "/scan/" + address);
    const bool inSet = InSet(ns, address);
    const int64_t now = std::time(nullptr);
    EXPECT_EQ(Verdict(scan), "BAD") << scan.body << daemon->err();
    EXPECT_TRUE(inSet) << address;
    EXPECT_GT(Stamp(scan), now - 60) << scan.body;
    EXPECT_LE(Stamp(scan), now) << scan.body;
  }
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->err();
}

TEST_F(EnforcementWaitE2E, HungFortigateHoldsOnlyItsScanAndNeverTheStop) {
  NamespacePair ns("dzeh", kHost + "/24", kPeer + "/24");
  ASSERT_TRUE(ns.ok()) << "cannot make the namespaces (needs root)";
  TestCa ca;
  ASSERT_TRUE(ca.error().empty()) << ca.error();
  ScopedCaFile trust(ca.ca());
  FortigateServer forti(&ca, kFortiKey);
  // Listening on the loopback of the daemon's namespace.
  bool started = false;
  ASSERT_TRUE(InNamedNetns(ns.host(), [&] { started = forti.Start(); }));
  ASSERT_TRUE(started);
  forti.AddGroup("dzgroup");
  forti.SetFault(FortigateServer::Fault::Hang, "POST");
  root.setSetting("DizidoDUrozavaFortigateAPI", "1");
  root.setSetting("DizidoDUrozavaFortigateAddr", forti.HostPort());
  root.setSetting("DizidoDUrozavaFortigateUser", kFortiKey);
  root.setSetting("DizidoDUrozavaFortigateIPset", "dzgroup");
  StartDaemon(ns);

  const std::string address = "198.51.100.41";
  auto held = std::async(std::launch::async, [&] { return KeyedGet(ns, "/scan/" + address); });
  ASSERT_TRUE(WaitUntil([&] { return forti.Count("POST") >= 1; })) << daemon->err();
  // The hung call holds its own scan only: the ipset has the address, other requests and
  // a scan of an unlisted address are answered at once.
  EXPECT_TRUE(InSet(ns, address));
  const Answer status = KeyedGet(ns, "/");
  EXPECT_LT(status.took, 1s);
  EXPECT_NE(status.body.find("\"Status\": true"), std::string::npos) << status.body;
  const Answer good = KeyedGet(ns, "/scan/192.0.2.2");
  EXPECT_LT(good.took, 1s);
  EXPECT_EQ(Verdict(good), "GOOD") << good.body;
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "answered before the FortiGate call ended";

  const Answer scan = held.get();
  EXPECT_LT(scan.took, remediation::kEnforcementWaitLimit + 5s);
  EXPECT_EQ(Verdict(scan), "BAD") << scan.body << daemon->err();
  EXPECT_GT(Stamp(scan), 0) << scan.body;

  // TERM while the next call hangs: the daemon ends at once and says what it left.
  auto next = std::async(std::launch::async, [&] { return KeyedGet(ns, "/scan/198.51.100.42"); });
  ASSERT_TRUE(WaitUntil([&] { return forti.Count("POST") >= 2; })) << daemon->err();
  const auto termAt = Clock::now();
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->err();
  EXPECT_LT(Clock::now() - termAt, 1s);
  EXPECT_NE(daemon->err().find("Enforcement stopped: 1 calls in progress abandoned (Fortigate)"),
            std::string::npos)
      << daemon->err();
  EXPECT_TRUE(fs::exists(root.at("/var/run/dizidodurozava.pid")));
  next.wait();
}

}  // namespace
}  // namespace dz::testing
