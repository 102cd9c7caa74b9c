// The HTTP server under the REST API with real TCP clients on loopback: header size and
// count bounds, bodies, slow and idle clients ended, the per-peer limit, pipelined
// requests in order, and a blocking handler that leaves the others served.
#include "restapi/http_server.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "restapi/rest_client.h"

namespace dz::restapi {
namespace {

using dz::testing::ConnectFrom;
using dz::testing::ParseReply;
using dz::testing::ReadUntilClosed;
using dz::testing::SendAll;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kPeer[] = "127.0.0.2";

ServerLimits SmallLimits() {
  ServerLimits l = DefaultServerLimits();
  l.perPeer = 4;
  l.requestDeadline = 1s;
  return l;
}

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Echoes the path and waits for what the test holds back on "/hold".
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits) {
    server_ =
        std::make_unique<HttpServer>(limits, [this](const HttpRequest& request, HttpResponse& response) {
          if (request.path == "/hold") release_.wait();
          if (request.path.starts_with("/sleep")) std::this_thread::sleep_for(200ms);
          response.setContent("path=" + request.path + " target=" + request.target, "text/plain");
        });
    ASSERT_TRUE(server_->Start("127.0.0.1", 0));
    port = server_->port();
  }
  void TearDown() override {
    if (!released_) releaser_.set_value();
    if (server_) server_->Stop();
  }
  void Release() {
    released_ = true;
    releaser_.set_value();
  }
  // One request on its own connection; the raw answer and whether the server closed it.
  dz::testing::Received Exchange(const std::string& bytes, std::chrono::milliseconds limit = 5s) {
    UniqueFd fd = ConnectFrom(kPeer, port);
    EXPECT_TRUE(fd.valid());
    SendAll(fd.get(), bytes);
    return ReadUntilClosed(fd.get(), limit);
  }

  int port = 0;

 private:
  std::unique_ptr<HttpServer> server_;
  std::promise<void> releaser_;
  std::shared_future<void> release_ = releaser_.get_future().share();
  bool released_ = false;
};

TEST_F(HttpServerTest, OversizedHeadersAreAnsweredAndTheConnectionClosed) {
  Start(DefaultServerLimits());
  std::string manyHeaders;
  for (int i = 0; i < 5000; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  const struct {
    const char* name;
    std::string request;
    std::vector<int> statuses;
  } cases[] = {
      {"many short headers", Get("/", manyHeaders), {431}},
      {"one long header", Get("/", "X-Long: " + std::string(64 * 1024, 'a') + "\r\n"), {431}},
      {"long request line", Get(std::string("/").append(64 * 1024, 'a')), {414}},
      {"body declared beyond the bound", Get("/", "Content-Length: 1000000\r\n"), {413}},
  };
  for (const auto& c : cases) {
    const dz::testing::Received r = Exchange(c.request);
    EXPECT_TRUE(r.closed) << c.name;
    const int status = ParseReply(r.bytes).status;
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
        << c.name << ": " << r.bytes.substr(0, 200);
  }
  // Still serving.
  EXPECT_EQ(ParseReply(Exchange(Get("/ok", "Connection: close\r\n")).bytes).body, "path=/ok target=/ok");
}

TEST_F(HttpServerTest, MalformedRequestsAreRefused) {
  Start(DefaultServerLimits());
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"no version", "GET /\r\n\r\n"},
      {"unknown version", "GET / HTTP/7.1\r\nHost: t\r\n\r\n"},
      {"header without colon", Get("/", "NoColon\r\n")},
      {"space before colon", Get("/", "X-Auth-Token : k\r\n")},
      {"space in a header name", Get("/", "X Auth: k\r\n")},
      {"line feed inside a header value", Get("/", "X-A: a\nb\r\n")},
      {"NUL in a header name", Get("/", std::string("X-\0A: k\r\n", 9))},
      {"NUL in a header value", Get("/", std::string("X-A: k\0junk\r\n", 13))},
      {"NUL ending a header value", Get("/", std::string("X-A: k\0\r\n", 9))},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\nHost: t\r\n\r\n", 30)},
      {"a short line hiding a NUL", Get("/", std::string("A:b\r\nX-A: k\0\r\n", 14))},
      {"bad content length", Get("/", "Content-Length: 12x\r\n")},
      {"two content lengths", Get("/", "Content-Length: 1\r\nContent-Length: 2\r\n")},
  };
  for (const auto& c : cases) {
    const dz::testing::Received r = Exchange(c.request);
    EXPECT_TRUE(r.closed) << c.name;
    const int status = ParseReply(r.bytes).status;
    EXPECT_TRUE(status == 400 || status == 505 || status == 413) << c.name << ": " << r.bytes.substr(0, 300);
  }
  EXPECT_EQ(ParseReply(Exchange(Get("/ok", "Connection: close\r\n")).bytes).status, 200);
  // Blanks around a value, and lines ending in a bare line feed, are plain HTTP.
  for (const char* extra : {"X-A: k \r\n", "X-A:\tk\t \r\n", "X-A:k\n", "X-A: \r\n", "X-A:\r\n"}) {
    EXPECT_EQ(ParseReply(Exchange(Get("/ok", std::string(extra) + "Connection: close\r\n")).bytes).status, 200)
        << extra;
  }
  // A CR inside the target stays a byte of the path, which no route has and a redirect
  // percent-encodes.
  const std::string cr =
      ParseReply(Exchange("GET /a\rb HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").bytes).body;
  EXPECT_EQ(cr, "path=/a\rb target=/a\rb");
}

TEST_F(HttpServerTest, TargetKeepsItsQueryAndThePathIsDecoded) {
  Start(DefaultServerLimits());
  const std::string body =
      ParseReply(Exchange(Get("/a%20b/%3C%00x?q=%41&r", "Connection: close\r\n")).bytes).body;
  EXPECT_EQ(body, std::string("path=/a b/<\0x target=/a%20b/%3C%00x?q=%41&r", 43));
}

TEST_F(HttpServerTest, SlowAndIdleClientsAreEndedAtTheDeadline) {
  Start(SmallLimits());
  UniqueFd idle = ConnectFrom(kPeer, port);
  UniqueFd slow = ConnectFrom(kPeer, port);
  ASSERT_TRUE(idle.valid() && slow.valid());
  const auto start = Clock::now();
  // Never silent for long, so only the deadline can end it.
  std::atomic<bool> slowClosed{false};
  std::thread trickle([&] {
    const std::string request = Get("/", std::string(200, 'x'));
    for (char c : request) {
      if (!SendAll(slow.get(), std::string(1, c))) break;
      pollfd p{slow.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) break;
    }
    slowClosed = ReadUntilClosed(slow.get(), 10s).closed;
  });
  EXPECT_TRUE(ReadUntilClosed(idle.get(), 10s).closed);
  trickle.join();
  EXPECT_TRUE(slowClosed.load());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  // An answered request gives a kept-alive connection the same time for the next one.
  UniqueFd kept = ConnectFrom(kPeer, port);
  SendAll(kept.get(), Get("/first"));
  const dz::testing::Received r = ReadUntilClosed(kept.get(), 10s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(ParseReply(r.bytes).body, "path=/first target=/first");
}

TEST_F(HttpServerTest, OnePeerGetsOnlyItsShareOfConnections) {
  Start(SmallLimits());
  std::vector<UniqueFd> held;
  for (int i = 0; i < 4; ++i) held.push_back(ConnectFrom(kPeer, port));
  std::this_thread::sleep_for(100ms);
  UniqueFd extra = ConnectFrom(kPeer, port);
  ASSERT_TRUE(extra.valid());
  const auto start = Clock::now();
  EXPECT_TRUE(ReadUntilClosed(extra.get(), 5s).closed);
  EXPECT_LT(Clock::now() - start, 500ms) << "refused at once, not at the deadline";
  // Another peer address is not counted with them.
  UniqueFd other = ConnectFrom("127.0.0.3", port);
  SendAll(other.get(), Get("/other", "Connection: close\r\n"));
  EXPECT_EQ(ParseReply(ReadUntilClosed(other.get(), 5s).bytes).body, "path=/other target=/other");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start(DefaultServerLimits());
  UniqueFd fd = ConnectFrom(kPeer, port);
  ASSERT_TRUE(SendAll(fd.get(), Get("/sleep1") + Get("/2") + Get("/sleep3") + Get("/4") +
                                    Get("/5", "Connection: close\r\n")));
  dz::testing::Received r = ReadUntilClosed(fd.get(), 10s);
  EXPECT_TRUE(r.closed);
  std::string rest = r.bytes;
  for (const char* path : {"/sleep1", "/2", "/sleep3", "/4", "/5"}) {
    std::string next;
    const dz::testing::HttpReply reply = ParseReply(rest, &next);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, std::string("path=") + path + " target=" + path);
    rest = next;
  }
  EXPECT_EQ(rest, "");
}

TEST_F(HttpServerTest, ABlockedHandlerLeavesTheOthersServed) {
  Start(DefaultServerLimits());
  UniqueFd held = ConnectFrom(kPeer, port);
  SendAll(held.get(), Get("/hold", "Connection: close\r\n"));
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  EXPECT_EQ(ParseReply(Exchange(Get("/free", "Connection: close\r\n")).bytes).status, 200);
  EXPECT_LT(Clock::now() - start, 1s);
  Release();
  EXPECT_EQ(ParseReply(ReadUntilClosed(held.get(), 5s).bytes).body, "path=/hold target=/hold");
}

}  // namespace
}  // namespace dz::restapi
