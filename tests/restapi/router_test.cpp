// The REST router over real HTTP: redirects to the canonical path, 405 and OPTIONS with
// the allowed methods, 404; the listen address setting and a failure to listen.
#include "restapi/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/settings.h"
#include "restapi/rest_client.h"

namespace dz::restapi {
namespace {

using dz::testing::HttpReply;

class RestRouterTest : public dz::testing::RestServiceTest {};

TEST_F(RestRouterTest, RedirectsToTheCanonicalPath) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/scan/192.0.2.7/", 301, "/scan/192.0.2.7"},
      {"GET", "/SCAN/192.0.2.7", 301, "/scan/192.0.2.7"},
      {"GET", "/Dump/HotCache/?a=b&c", 301, "/dump/hotcache?a=b&c"},
      {"GET", "//dump//hotcache", 301, "/dump/hotcache"},
      {"GET", "/x/../service/./reload", 301, "/service/reload"},
      {"GET", "//", 301, "/"},
      {"GET", "/debug/a%20b/", 301, "/debug/a%20b"},
      {"DELETE", "/Scan/192.0.2.7", 308, "/scan/192.0.2.7"},
      // A decoded line break must not reach the header unencoded.
      {"GET", "/Scan/a%0d%0aSet-Cookie:%20x=1", 301, "/scan/a%0D%0ASet-Cookie:%20x=1"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = dz::testing::HttpRequest(kOtherPeer, port, c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.header("Location"), c.location) << c.method << " " << c.target;
    EXPECT_FALSE(reply.hasHeader("Set-Cookie")) << c.target;
  }
}

TEST_F(RestRouterTest, MethodsOptionsAndUnknownPaths) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    bool allow;
  } cases[] = {
      {"POST", "/scan/192.0.2.7", 405, true},
      {"PUT", "/", 405, true},
      {"HEAD", "/dump/hotcache", 405, true},
      {"OPTIONS", "/service/reload", 200, true},
      {"OPTIONS", "/debug/192.0.2.7", 200, true},
      {"OPTIONS", "*", 200, true},
      {"GET", "/nothing", 404, false},
      {"GET", "/scan/", 404, false},
      {"GET", "/scan/192.0.2.7/extra", 404, false},
      {"GET", "/dump", 404, false},
      {"OPTIONS", "/nothing", 404, false},
  };
  for (const Case& c : cases) {
    const HttpReply reply = dz::testing::HttpRequest(kOtherPeer, port, c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.header("Allow"), c.allow ? "GET, OPTIONS" : "") << c.method << " " << c.target;
  }
  // A routed OPTIONS answers before authentication and runs no handler.
  EXPECT_EQ(dz::testing::HttpRequest(kOtherPeer, port, "OPTIONS", "/").body, "");
}

TEST_F(RestRouterTest, IpSegmentIsPassedAsGiven) {
  const RouteDecision d = RouteRequest("GET", "/scan/192.0.2.7:443");
  EXPECT_EQ(d.kind, RouteDecision::Kind::Handle);
  EXPECT_EQ(d.ip, "192.0.2.7:443");
  EXPECT_EQ(RouteRequest("GET", "/debug/MiXeD").ip, "MiXeD");
  EXPECT_EQ(RouteRequest("GET", "/Debug/MiXeD").location, "/debug/MiXeD");
}

TEST_F(RestRouterTest, BindPatternIsStored) {
  EXPECT_EQ(store().GET_INFO_STR("DizidoDUrozavaBindPattern"), "127.0.0.1:" + std::to_string(port));
  EXPECT_NE(ServiceLog().find("Listen REST API service on 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
}

// A second service on the same port cannot listen: it logs and returns, and the first
// one goes on serving.
TEST_F(RestRouterTest, ListenFailureIsLoggedAndReturns) {
  std::atomic<bool> returned{false};
  RestService other(With());
  std::thread second([&] {
    other.Serve();
    returned = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!returned) other.Stop();  // it shares the port: end it rather than hang
  second.join();
  ASSERT_TRUE(returned.load());
  EXPECT_NE(ServiceLog().find("Unable to start the REST API service on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << ServiceLog();
  EXPECT_EQ(Get("/", {{"User-Agent", "Monit/1"}}).status, 200);
}

}  // namespace
}  // namespace dz::restapi
