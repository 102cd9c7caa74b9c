// The metrics page of a running daemon read by Debian's real Prometheus: promtool finds
// nothing to say about it, and a Prometheus server scraping it answers a query for a
// counter that moved. Both run inside a network namespace of the test's own, so the
// fixed ports meet nothing else and the server reaches nothing but the daemon. The
// package is unpacked (not installed) by scripts/install-deps.sh into build-cache/.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "fakes/netns.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPackage = fs::path(DZ_TESTDATA "/../../build-cache/prometheus").lexically_normal();
constexpr uint16_t kSyslogPort = 5514, kRestPort = 18491, kPrometheusPort = 19090;

std::string Program(const std::string& name) { return kPackage + "/usr/bin/" + name; }

bool SendSyslog(const std::string& message) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSyslogPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool sent = ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof to) == static_cast<ssize_t>(message.size());
  ::close(fd);
  return sent;
}

// The body of "GET <target>" on 127.0.0.1:port, or "" when nothing answers.
std::string HttpBody(uint16_t port, const std::string& target) {
  const std::string answer = HttpGet(port, target);
  const size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

// The value of the query's first sample, or "" while there is none.
std::string QueryValue(const std::string& query) {
  const auto answer =
      nlohmann::json::parse(HttpBody(kPrometheusPort, "/api/v1/query?query=" + query), nullptr, false);
  if (answer.is_discarded() || answer.value("status", "") != "success") return "";
  const auto& result = answer["data"]["result"];
  if (!result.is_array() || result.empty()) return "";
  return result[0]["value"][1].get<std::string>();
}

class PrometheusE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(Program("prometheus")) || !fs::exists(Program("promtool"))) {
      GTEST_SKIP() << "the prometheus package is not in " << kPackage
                   << " (scripts/install-deps.sh could not fetch it)";
    }
    ASSERT_TRUE(sources::CreateDB().ok());
    fs::create_directories(root.at("/var/log"));
    fs::create_directories(root.at("/var/run"));
    fs::create_directories(dir + "/data");
    root.setSetting("DizidoDUrozavaSyslogEnabled", "1");
    root.setSetting("DizidoDUrozavaSyslogUDPPort", std::to_string(kSyslogPort));
    root.setSetting("DizidoDUrozavaEnableHTTP", "1");
    root.setSetting("DizidoDUrozavaHTTPPort", std::to_string(kRestPort));
    WriteFile(dir + "/prometheus.yml", fmt::format(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: dizidodurozava
    metrics_path: /metrics
    static_configs:
      - targets: ["127.0.0.1:{}"]
)",
                                                   kRestPort));
  }

  PrivateRoot root;  // removed with everything below it, on failure too
  const std::string dir = root.at("/prometheus");
};

TEST_F(PrometheusE2E, PromtoolAcceptsThePageAndTheServerSeesACounterMove) {
  ASSERT_EQ(
      InFreshNetns([&] {
        ASSERT_EQ(Shell("ip link set lo up 2>&1"), "");
        ChildProcess d(root.at("/daemon"), Executable({"-interface", "lo"}));
        ASSERT_TRUE(WaitUntil([&] { return !HttpBody(kRestPort, "/metrics").empty(); })) << d.err();

        WriteFile(dir + "/page.txt", HttpBody(kRestPort, "/metrics"));
        const RunResult check = RunChild(
            dir + "/promtool", {"sh", "-c", Program("promtool") + " check metrics < " + dir + "/page.txt"});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(check.out + check.err, "") << ReadFile(dir + "/page.txt");

        ChildProcess server(dir + "/server",
                            {Program("prometheus"), "--config.file=" + dir + "/prometheus.yml",
                             "--storage.tsdb.path=" + dir + "/data",
                             "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)});
        const std::string up = "up%7Bjob%3D%22dizidodurozava%22%7D";
        ASSERT_TRUE(WaitUntil([&] { return QueryValue(up) == "1"; }, 60s)) << server.err();

        for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendSyslog("<134>Aug 14 08:00:00 host app: hello"));
        EXPECT_TRUE(WaitUntil([&] { return QueryValue("dizidodurozava_syslog_messages_total") == "3"; }, 60s))
            << server.err() << d.err();

        ::kill(server.pid(), SIGTERM);
        EXPECT_EQ(server.Wait(), 0) << server.err();
        ::kill(d.pid(), SIGTERM);
        EXPECT_EQ(d.Wait(), 0) << d.err();
      }),
      "");
}

}  // namespace
}  // namespace dz::testing
