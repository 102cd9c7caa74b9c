// The watcher client against our fake local API: the login it sends and the token it
// keeps, a new login before the token expires and exactly one after a 401, the answers
// that refuse the alerts told apart from an outage, the counters, and the password and
// token never in a URL or an error text.
#include "crowdsec/watcher_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "crowdsec/fake_lapi.h"
#include "fakes/test_ca.h"

namespace dz::crowdsec {
namespace {

using namespace std::chrono_literals;
using testing::FakeLapi;

constexpr const char* kMachine = "dz-host-1";
constexpr const char* kPassword = "Pa55-w0rd-of-the-watcher";

std::atomic<int64_t> gNow{1767225600};
int64_t TestNow() { return gNow.load(); }

class WatcherClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.error().empty()) << ca_.error();
    ASSERT_TRUE(lapi_.Start());
    lapi_.SetWatcher(kMachine, kPassword, 3600);
  }

  WatcherClient::Options Over(const FakeLapi& lapi) const {
    return {
        .url = lapi.Url(), .machine = kMachine, .password = kPassword, .caFile = ca_.ca(), .timeout = 10s};
  }

  static std::vector<Alert> Two() {
    engine::AddressRecord r;
    r.IPStr = "203.0.113.7";
    r.Hit = {12, "Source", ""};
    std::vector<Alert> alerts{AlertFor(r, Finder::SourceList, 22, "10.0.0.1", TestNow())};
    r.IPStr = "2001:db8::7";
    alerts.push_back(AlertFor(r, Finder::FortiGate, 443, "10.0.0.2", TestNow()));
    return alerts;
  }

  static void ExpectNoSecret(const std::string& text, const std::string& what) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find("t0k3n"), std::string::npos) << what << ": " << text;
  }

  clock::ScopedClock clock_{&TestNow};
  testing::TestCa ca_;
  FakeLapi lapi_{&ca_, "unused-bouncer-key"};
  metrics::Registry registry_;
  AlertMetrics metrics_{registry_};
};

TEST_F(WatcherClientTest, LogsInOnceAndPushesTheAlertsWithItsToken) {
  WatcherClient client(Over(lapi_), &metrics_);
  const std::vector<Alert> alerts = Two();
  ASSERT_TRUE(client.Push(alerts));
  ASSERT_TRUE(client.Push(alerts));

  const std::vector<std::string> logins = lapi_.LoginBodies();
  ASSERT_EQ(logins.size(), 1u);
  const nlohmann::json login = nlohmann::json::parse(logins[0]);
  EXPECT_EQ(login["machine_id"], kMachine);
  EXPECT_EQ(login["password"], kPassword);
  EXPECT_EQ(login["scenarios"],
            (nlohmann::json{"dizidodurozava/source-list", "dizidodurozava/dnsbl", "dizidodurozava/geoip",
                            "dizidodurozava/feed", "dizidodurozava/fortigate", "dizidodurozava/kata"}));
  const std::vector<FakeLapi::AlertPost> posts = lapi_.AlertPosts();
  ASSERT_EQ(posts.size(), 2u);
  for (const FakeLapi::AlertPost& post : posts) {
    EXPECT_EQ(post.authorization, "Bearer t0k3n-1");
    EXPECT_EQ(post.body, EncodeAlerts(alerts));
    EXPECT_EQ(post.status, 201);
  }
  EXPECT_EQ(metrics_.loginErrors.Value(), 0);
  EXPECT_EQ(metrics_.pushErrors.Value(), 0);
  // Neither the password nor the token ever rides in a URL.
  for (const FakeLapi::Request& r : lapi_.Requests()) ExpectNoSecret(r.query, "stream query");
}

TEST_F(WatcherClientTest, LogsInAgainBeforeTheTokenExpiresAndOnceAfterA401) {
  lapi_.SetWatcher(kMachine, kPassword, 100);  // a tenth of its life: renewed 10 s early
  WatcherClient client(Over(lapi_), &metrics_);
  const std::vector<Alert> alerts = Two();
  const int64_t start = gNow;
  ASSERT_TRUE(client.Push(alerts));
  gNow = start + 89;
  ASSERT_TRUE(client.Push(alerts));
  EXPECT_EQ(lapi_.TokensGiven(), 1);
  gNow = start + 90;
  ASSERT_TRUE(client.Push(alerts));
  EXPECT_EQ(lapi_.TokensGiven(), 2);

  // The local API forgot its tokens (a restart): one login more, the same alerts again.
  lapi_.RevokeTokens();
  ASSERT_TRUE(client.Push(alerts));
  EXPECT_EQ(lapi_.TokensGiven(), 3);
  std::vector<FakeLapi::AlertPost> posts = lapi_.AlertPosts();
  ASSERT_EQ(posts.size(), 5u);
  EXPECT_EQ(posts[3].status, 401);
  EXPECT_EQ(posts[4].authorization, "Bearer t0k3n-3");
  EXPECT_EQ(posts[4].body, posts[3].body);

  // A 401 after the fresh login too: an outage, and no third login.
  lapi_.PushAlerts({.status = 401, .body = R"({"message":"not today"})"});
  lapi_.PushAlerts({.status = 401, .body = R"({"message":"not today"})"});
  const Status refused = client.Push(alerts);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(WatcherClient::Refused(refused.error()));
  EXPECT_EQ(lapi_.TokensGiven(), 4);
  EXPECT_EQ(metrics_.pushErrors.Value(), 1);
  EXPECT_EQ(metrics_.loginErrors.Value(), 0);
}

TEST_F(WatcherClientTest, RefusalsOfTheAlertsAreToldApartFromOutages) {
  struct Case {
    const char* name;
    FakeLapi::Answer answer;
    bool refused;
    std::string error;  // the start of the text
  } cases[] = {
      {"unprocessable",
       {.status = 422, .body = R"({"message":"bad alert"})"},
       true,
       "HTTP 422 Unprocessable Entity: bad alert"},
      {"not JSON to it",
       {.status = 400, .body = R"({"message":"invalid character"})"},
       true,
       "HTTP 400 Bad Request"},
      {"the local API's schema check",
       {.status = 500, .body = R"({"message":"validation failure list:\n0.source in body is required"})"},
       true,
       "HTTP 500 Internal Server Error: validation failure list: 0.source in body is required"},
      {"a server error",
       {.status = 500, .body = R"({"message":"database is locked"})"},
       false,
       "HTTP 500 Internal Server Error: database is locked"},
      {"unavailable", {.status = 503, .body = ""}, false, "HTTP 503 Service Unavailable"},
      {"too many requests", {.status = 429, .body = ""}, false, "HTTP 429"},
      {"request time-out", {.status = 408, .body = ""}, false, "HTTP 408"},
      {"forbidden",
       {.status = 403, .body = R"({"message":"access forbidden"})"},
       false,
       "HTTP 403 Forbidden"},
  };
  WatcherClient client(Over(lapi_), &metrics_);
  int64_t errors = 0;
  for (const Case& c : cases) {
    lapi_.PushAlerts(c.answer);
    const Status st = client.Push(Two());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(WatcherClient::Refused(st.error()), c.refused) << c.name;
    EXPECT_TRUE(st.error().text.starts_with(c.error)) << c.name << ": " << st.error().text;
    EXPECT_EQ(metrics_.pushErrors.Value(), ++errors) << c.name;
  }
  EXPECT_EQ(lapi_.TokensGiven(), 1);
}

TEST_F(WatcherClientTest, FailedLoginsAreOutagesThatNeverShowTheSecrets) {
  FakeLapi plain(nullptr, "unused");
  ASSERT_TRUE(plain.Start());
  plain.SetWatcher(kMachine, kPassword);
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/";
  struct Case {
    const char* name;
    std::function<void(WatcherClient::Options&)> change;
    std::optional<FakeLapi::Answer> login;  // what the fake answers the right password
    std::string error;
    ErrorKind kind;
  } cases[] = {
      {"a wrong password",
       [](WatcherClient::Options& o) { o.password = "not-the-password"; },
       {},
       "login failed: HTTP 401 Unauthorized: incorrect Username or Password",
       ErrorKind::Other},
      {"an unknown machine",
       [](WatcherClient::Options& o) { o.machine = "someone-else"; },
       {},
       "login failed: HTTP 401 Unauthorized",
       ErrorKind::Other},
      {"an answer echoing the password",
       {},
       FakeLapi::Answer{.status = 401, .body = std::string(R"({"message":"refused )") + kPassword + "\"}"},
       "login failed: HTTP 401 Unauthorized: refused ***",
       ErrorKind::Other},
      {"an answer without a token",
       {},
       FakeLapi::Answer{.status = 200, .body = R"({"code":200})"},
       "login failed: the answer holds no token",
       ErrorKind::Other},
      {"a token that would split the header",
       {},
       FakeLapi::Answer{.status = 200, .body = R"({"token":"abc\r\nX-Other: 1","expire":"x"})"},
       "login failed: the token holds a control character",
       ErrorKind::Other},
      {"nothing listening",
       [&](WatcherClient::Options& o) { o.url = dead; },
       {},
       "login failed: Failed to connect",
       ErrorKind::Io},
      {"an untrusted server",
       [](WatcherClient::Options& o) { o.caFile.clear(); },
       {},
       "login failed: SSL certificate problem",
       ErrorKind::Io},
      {"no password set",
       [](WatcherClient::Options& o) { o.password.clear(); },
       {},
       "login failed: no machine or no password",
       ErrorKind::Other},
  };
  int64_t errors = 0;
  for (const Case& c : cases) {
    WatcherClient::Options o = Over(lapi_);
    if (c.change) c.change(o);
    if (c.login) lapi_.PushLogin(*c.login);
    WatcherClient client(o, &metrics_);
    const Status st = client.Push(Two());
    ASSERT_FALSE(st) << c.name;
    EXPECT_FALSE(WatcherClient::Refused(st.error())) << c.name;
    EXPECT_TRUE(st.error().text.starts_with(c.error)) << c.name << ": " << st.error().text;
    EXPECT_EQ(st.error().kind, c.kind) << c.name;
    ExpectNoSecret(st.error().text, c.name);
    EXPECT_EQ(metrics_.loginErrors.Value(), ++errors) << c.name;
  }
  EXPECT_TRUE(lapi_.AlertPosts().empty());
  EXPECT_EQ(metrics_.pushErrors.Value(), 0);
  // The same client logs in once the local API takes it.
  WatcherClient::Options o = Over(plain);
  o.caFile.clear();
  EXPECT_TRUE(WatcherClient(o).Push(Two()));
}

TEST_F(WatcherClientTest, ACancelledPushEndsWithinAboutASecond) {
  lapi_.PushAlerts({.hang = true});
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    while (lapi_.AlertPosts().empty()) std::this_thread::sleep_for(5ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  WatcherClient client(Over(lapi_), &metrics_);
  const Status st = client.Push(Two(), &cancel);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the time limit is 10 s
  EXPECT_EQ(metrics_.pushErrors.Value(), 0);                // a stop is no failure
}

}  // namespace
}  // namespace dz::crowdsec
