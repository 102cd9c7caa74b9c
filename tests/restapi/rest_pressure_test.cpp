// The REST service under hostile clients, over real TCP on loopback: a loopback scan
// answered at once while another peer holds idle and slow connections, a key with a NUL
// byte refused, and the authentication failures of a key-less flood logged at a bounded rate.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "restapi/rest_client.h"

namespace dz::restapi {
namespace {

using dz::testing::ConnectFrom;
using dz::testing::HttpReply;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kDenied[] = "Authentication API Key Required";

class RestPressureTest : public dz::testing::RestServiceTest {};

TEST_F(RestPressureTest, LoopbackScanIsAnsweredWhileAnotherPeerHoldsConnections) {
  dz::testing::RaiseOpenFileLimit(4096);
  LoadSources();
  std::vector<UniqueFd> idle, slow;
  for (int i = 0; i < 1400; ++i) idle.push_back(ConnectFrom(kOtherPeer, port));
  for (int i = 0; i < 300; ++i) {
    slow.push_back(ConnectFrom(kOtherPeer, port));
    dz::testing::SendAll(slow.back().get(), "GET /scan/192.0.2.1 HTTP/1.1\r\n");
  }
  std::atomic<bool> stop{false};
  // One header byte every second on each slow connection the server still has.
  std::thread trickle([&] {
    while (!stop) {
      for (const UniqueFd& fd : slow) {
        if (fd.valid()) dz::testing::SendAll(fd.get(), "X");
      }
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    const HttpReply reply = Get("/scan/198.51.100.9");
    EXPECT_LT(Clock::now() - start, 1s) << "round " << round;
    EXPECT_NE(reply.body.find("\"Result\": \"BAD\""), std::string::npos) << reply.body;
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  trickle.join();
}

TEST_F(RestPressureTest, KeyWithANulByteIsRefused) {
  const std::string key(kKey);
  for (const std::string& given :
       {key + std::string(1, '\0'), key + std::string("\0junk", 5), std::string("\0", 1) + key}) {
    const HttpReply reply = Get("/", {{"X-Auth-Token", given}}, kOtherPeer);
    // The server may refuse the header itself; it must never let the request in.
    EXPECT_TRUE(reply.status == 400 || reply.body == kDenied) << reply.status << " " << reply.body;
  }
  EXPECT_NE(Get("/", {{"X-Auth-Token", key}}, kOtherPeer).body, kDenied);
}

TEST_F(RestPressureTest, AuthenticationFailuresAreLoggedAtABoundedRate) {
  constexpr int kRequests = 300;
  // Keep-alive on one connection: the flood is as fast as the server answers.
  UniqueFd fd = ConnectFrom(kOtherPeer, port);
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "GET /dump/hotcache HTTP/1.1\r\nHost: t\r\n\r\n";
  const auto start = Clock::now();
  ASSERT_TRUE(dz::testing::SendAll(fd.get(), requests));
  std::string received;
  for (int denied = 0; denied < kRequests && Clock::now() - start < 30s;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<size_t>(n));
    denied = 0;
    for (size_t at = received.find(kDenied); at != std::string::npos; at = received.find(kDenied, at + 1))
      ++denied;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 1;
  // The count of what was left out comes once its second has ended.
  std::this_thread::sleep_for(1500ms);
  const std::string log = ServiceLog();
  int lines = 0;
  for (size_t at = log.find("RESTA API: [127.0.0.2] Authentication failed"); at != std::string::npos;
       at = log.find("RESTA API: [127.0.0.2] Authentication failed", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 10 * (seconds + 1));
  int leftOut = 0;
  const std::regex summary(R"(RESTA API: (\d+) more authentication failures not logged)");
  for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it) {
    leftOut += std::stoi((*it)[1]);
  }
  EXPECT_EQ(lines + leftOut, kRequests) << log.substr(0, 2000);
}

}  // namespace
}  // namespace dz::restapi
