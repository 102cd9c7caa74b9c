// The alert pusher against our fake local API: what waits goes at once, in batches; a
// full queue drops and counts with one line a spell; an address is queued once per repeat
// window and skipped when a stream decision holds it; an outage keeps its alerts, backs
// off, writes one line down and one back and loses or repeats none; a refused batch is
// counted and not sent again; a stop ends a hung request.
#include "crowdsec/alert_pusher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "child_process.h"
#include "crowdsec/fake_lapi.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "testutil.h"

namespace dz::crowdsec {
namespace {

using namespace std::chrono_literals;
using testing::FakeLapi;
using testing::WaitUntil;

constexpr const char* kMachine = "dz-pusher";
constexpr const char* kPassword = "pusher-pa55word";

std::atomic<int64_t> gNow{1767225600};
int64_t TestNow() { return gNow.load(); }

Alert AlertOn(const std::string& address) {
  engine::AddressRecord r;
  r.IPStr = address;
  r.Hit = {7, "Source", ""};
  return AlertFor(r, Finder::SourceList, 22, "10.0.0.1", TestNow());
}

std::string Address(int i) { return "198.51.100." + std::to_string(i); }

// The addresses of each post's alerts.
std::vector<std::string> AddressesIn(const std::string& body) {
  std::vector<std::string> out;
  for (const nlohmann::json& a : nlohmann::json::parse(body)) out.push_back(a["source"]["value"]);
  return out;
}

class AlertPusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    log::SetDebug(false);
    std::filesystem::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs(*store_.Current()));
  }
  void TearDown() override {
    Stop();
    log::SetDebug(savedDebug_);
  }

  void Make(int port, AlertPusher::Options options, const HeldAddresses* held = nullptr) {
    WatcherClient::Options o{.url = "http://127.0.0.1:" + std::to_string(port) + "/",
                             .machine = kMachine,
                             .password = kPassword,
                             .caFile = "",
                             .timeout = 5s};
    pusher_.emplace(WatcherClient(o, &metrics_), options, held, &metrics_);
  }
  void Run() {
    thread_ = std::thread([this] { pusher_->Run(); });
  }
  void Stop() {
    if (pusher_) pusher_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  static FakeLapi::AlertPost Post(const FakeLapi& lapi, size_t i) { return lapi.AlertPosts().at(i); }

  // Every address in the accepted posts, with how often it came.
  static std::map<std::string, int> Accepted(const FakeLapi& lapi) {
    std::map<std::string, int> seen;
    for (const FakeLapi::AlertPost& p : lapi.AlertPosts()) {
      if (p.status != 201) continue;
      for (const std::string& a : AddressesIn(p.body)) ++seen[a];
    }
    return seen;
  }

  std::string ServiceLog() const {
    return testing::ReadFile(root_.at("/var/log/dizidodurozava-service.log"));
  }
  int Lines(std::string_view level, std::string_view start, std::string_view end = "") const {
    int n = 0;
    for (const testing::LogLine& line : testing::LogLines(ServiceLog())) {
      n += line.level == level && line.message.starts_with(start) && line.message.ends_with(end);
    }
    return n;
  }

  clock::ScopedClock clock_{&TestNow};
  testing::PrivateRoot root_;
  settings::Store store_{{}};
  bool savedDebug_ = false;
  metrics::Registry registry_;
  AlertMetrics metrics_{registry_};
  std::optional<AlertPusher> pusher_;
  std::thread thread_;
};

TEST_F(AlertPusherTest, WhatWaitsGoesAtOnceInBatches) {
  FakeLapi lapi(nullptr, "unused");
  ASSERT_TRUE(lapi.Start());
  lapi.SetWatcher(kMachine, kPassword);
  Make(lapi.port(), {.batch = 3});
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(pusher_->Offer(AlertOn(Address(i))));
  EXPECT_EQ(pusher_->Waiting(), 7u);
  Run();
  ASSERT_TRUE(WaitUntil([&] { return metrics_.sent.Value() == 7; }));
  ASSERT_EQ(lapi.AlertPosts().size(), 3u);
  EXPECT_EQ(AddressesIn(Post(lapi, 0).body), (std::vector<std::string>{Address(1), Address(2), Address(3)}));
  EXPECT_EQ(AddressesIn(Post(lapi, 1).body), (std::vector<std::string>{Address(4), Address(5), Address(6)}));
  EXPECT_EQ(AddressesIn(Post(lapi, 2).body), std::vector<std::string>{Address(7)});

  // A lone alert does not wait for a batch to fill.
  const auto offered = std::chrono::steady_clock::now();
  ASSERT_TRUE(pusher_->Offer(AlertOn("2001:db8::8")));
  ASSERT_TRUE(WaitUntil([&] { return lapi.AlertPosts().size() == 4; }));
  EXPECT_LT(Post(lapi, 3).at - offered, 2s);
  EXPECT_EQ(AddressesIn(Post(lapi, 3).body), std::vector<std::string>{"2001:db8::8"});
  ASSERT_TRUE(WaitUntil([&] { return pusher_->Waiting() == 0; }));
  EXPECT_EQ(metrics_.queued.Value(), 8);
  EXPECT_EQ(metrics_.sent.Value(), 8);
  EXPECT_EQ(metrics_.waiting.Value(), 0);
  EXPECT_EQ(lapi.TokensGiven(), 1);
}

TEST_F(AlertPusherTest, AFullQueueDropsAndCountsWithOneLineASpell) {
  FakeLapi lapi(nullptr, "unused");
  ASSERT_TRUE(lapi.Start());
  lapi.SetWatcher(kMachine, kPassword);
  Make(lapi.port(), {.bound = 4, .batch = 1});
  const char* const kFull = "CrowdSec alert queue full (4 waiting): further alerts are dropped and counted";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pusher_->Offer(AlertOn(Address(10 + i))), i < 4) << i;
  EXPECT_EQ(pusher_->Waiting(), 4u);
  EXPECT_EQ(metrics_.waiting.Value(), 4);
  EXPECT_EQ(metrics_.dropped.Value(), 2);
  EXPECT_EQ(Lines("warn", kFull), 1) << ServiceLog();
  Run();
  ASSERT_TRUE(WaitUntil([&] { return metrics_.sent.Value() == 4; }));
  // A dropped alert was never queued, so its address is taken when offered again.
  EXPECT_TRUE(pusher_->Offer(AlertOn(Address(14))));
  ASSERT_TRUE(WaitUntil([&] { return metrics_.sent.Value() == 5; }));

  // The sender stuck in a request: the queue fills again, a new spell, a second line.
  lapi.PushAlerts({.hang = true});
  ASSERT_TRUE(pusher_->Offer(AlertOn(Address(20))));
  ASSERT_TRUE(WaitUntil([&] { return lapi.AlertPosts().size() == 6; }));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pusher_->Offer(AlertOn(Address(21 + i))), i < 4) << i;
  EXPECT_EQ(pusher_->Waiting(), 5u);  // the one in the request and four queued
  EXPECT_EQ(metrics_.waiting.Value(), 5);
  EXPECT_EQ(metrics_.dropped.Value(), 4);
  EXPECT_EQ(metrics_.queued.Value(), 10);
  EXPECT_EQ(Lines("warn", kFull), 2) << ServiceLog();
}

TEST_F(AlertPusherTest, AnAddressGoesOncePerRepeatWindowAndNeverWhenHeld) {
  FakeLapi lapi(nullptr, "unused");
  ASSERT_TRUE(lapi.Start());
  lapi.SetWatcher(kMachine, kPassword);
  HeldAddresses held;
  held.Add({"203.0.113.9", "2001:db8::/64"});
  Make(lapi.port(), {.repeatWindow = 60s}, &held);
  const int64_t start = gNow;
  EXPECT_TRUE(pusher_->Offer(AlertOn("203.0.113.1")));
  EXPECT_FALSE(pusher_->Offer(AlertOn("203.0.113.1")));
  gNow = start + 59;
  EXPECT_FALSE(pusher_->Offer(AlertOn("203.0.113.1")));
  EXPECT_TRUE(pusher_->Offer(AlertOn("203.0.113.9")));  // held: skipped when sending
  EXPECT_TRUE(pusher_->Offer(AlertOn("2001:db8::1")));  // inside a held network, but not the entry
  gNow = start + 60;
  EXPECT_TRUE(pusher_->Offer(AlertOn("203.0.113.1")));
  EXPECT_EQ(metrics_.queued.Value(), 4);
  EXPECT_EQ(metrics_.dropped.Value(), 0);  // a repeat is no loss

  Run();
  ASSERT_TRUE(WaitUntil([&] { return metrics_.sent.Value() == 3; }));
  ASSERT_TRUE(WaitUntil([&] { return pusher_->Waiting() == 0; }));
  EXPECT_EQ(Accepted(lapi), (std::map<std::string, int>{{"203.0.113.1", 2}, {"2001:db8::1", 1}}));
  EXPECT_EQ(metrics_.dropped.Value(), 0);  // a held address is covered, not lost
  EXPECT_EQ(metrics_.waiting.Value(), 0);

  // A decision the stream brings while the alert waits holds it too.
  held.Add({"192.0.2.77"});
  EXPECT_TRUE(pusher_->Offer(AlertOn("192.0.2.77")));
  ASSERT_TRUE(WaitUntil([&] { return pusher_->Waiting() == 0; }));
  EXPECT_EQ(lapi.AlertPosts().size(), 1u);
  EXPECT_EQ(metrics_.sent.Value(), 3);
}

TEST_F(AlertPusherTest, AnOutageKeepsTheAlertsAndWritesOneLineEachWay) {
  const int port = testing::UnusedPort();
  Make(port, {.firstRetry = 50ms, .maxRetry = 200ms});
  Run();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(pusher_->Offer(AlertOn(Address(i))));
  ASSERT_TRUE(WaitUntil([&] { return metrics_.loginErrors.Value() >= 3; }));
  for (int i = 4; i <= 5; ++i) ASSERT_TRUE(pusher_->Offer(AlertOn(Address(i))));
  EXPECT_EQ(pusher_->Waiting(), 5u);
  EXPECT_EQ(metrics_.sent.Value(), 0);
  EXPECT_EQ(Lines("error", "CrowdSec alert push failing: login failed: Failed to connect",
                  "; alerts wait until the local API answers"),
            1)
      << ServiceLog();

  std::optional<FakeLapi> lapi;
  lapi.emplace(nullptr, "unused");
  lapi->SetWatcher(kMachine, kPassword);
  ASSERT_TRUE(lapi->Start(port)) << "port " << port << " was taken meanwhile";
  ASSERT_TRUE(WaitUntil([&] { return metrics_.sent.Value() == 5; }));
  EXPECT_EQ(Lines("info", "CrowdSec local API takes alerts again: 5 sent"), 1) << ServiceLog();
  std::map<std::string, int> once;
  for (int i = 1; i <= 5; ++i) once[Address(i)] = 1;
  EXPECT_EQ(Accepted(*lapi), once);

  // Answering but failing: the batch is kept and tried again, backing off, then it goes
  // through once.
  for (int i = 0; i < 4; ++i) lapi->PushAlerts({.status = 503, .body = R"({"message":"busy"})"});
  for (int i = 6; i <= 7; ++i) ASSERT_TRUE(pusher_->Offer(AlertOn(Address(i))));
  ASSERT_TRUE(WaitUntil([&] { return metrics_.sent.Value() == 7; }));
  const std::vector<FakeLapi::AlertPost> posts = lapi->AlertPosts();
  ASSERT_GE(posts.size(), 6u);
  const size_t first = posts.size() - 5;  // four refusals, then the success
  const std::chrono::milliseconds least[] = {50ms, 100ms, 200ms, 200ms};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(posts[first + i].status, 503);
    // The same batch again, topped up with what came meanwhile.
    const std::vector<std::string> tried = AddressesIn(posts[first + i].body);
    const std::vector<std::string> again = AddressesIn(posts[first + i + 1].body);
    ASSERT_GE(again.size(), tried.size()) << "retry " << i;
    EXPECT_TRUE(std::equal(tried.begin(), tried.end(), again.begin())) << "retry " << i;
    EXPECT_GE(posts[first + i + 1].at - posts[first + i].at, least[i] * 9 / 10) << "retry " << i;
  }
  for (int i = 6; i <= 7; ++i) once[Address(i)] = 1;
  EXPECT_EQ(Accepted(*lapi), once);
  EXPECT_EQ(Lines("error", "CrowdSec alert push failing: HTTP 503 Service Unavailable: busy"), 1)
      << ServiceLog();
  EXPECT_EQ(Lines("error", "CrowdSec alert push failing: "), 2) << ServiceLog();
  EXPECT_EQ(Lines("info", "CrowdSec local API takes alerts again: "), 2) << ServiceLog();
  EXPECT_EQ(metrics_.failed.Value(), 0);
  EXPECT_EQ(metrics_.pushErrors.Value(), 4);
  Stop();
  EXPECT_EQ(ServiceLog().find(kPassword), std::string::npos);
  EXPECT_EQ(ServiceLog().find("t0k3n"), std::string::npos);
}

TEST_F(AlertPusherTest, ARefusedBatchIsCountedAndNotSentAgain) {
  FakeLapi lapi(nullptr, "unused");
  ASSERT_TRUE(lapi.Start());
  lapi.SetWatcher(kMachine, kPassword);
  lapi.PushAlerts({.status = 422, .body = R"({"message":"no such scenario"})"});
  Make(lapi.port(), {.firstRetry = 20ms});
  ASSERT_TRUE(pusher_->Offer(AlertOn(Address(1))));
  ASSERT_TRUE(pusher_->Offer(AlertOn(Address(2))));
  Run();
  ASSERT_TRUE(WaitUntil([&] { return metrics_.failed.Value() == 2; }));
  ASSERT_TRUE(pusher_->Offer(AlertOn(Address(3))));
  ASSERT_TRUE(WaitUntil([&] { return metrics_.sent.Value() == 1; }));
  ASSERT_EQ(lapi.AlertPosts().size(), 2u);
  EXPECT_EQ(AddressesIn(Post(lapi, 1).body), std::vector<std::string>{Address(3)});
  EXPECT_EQ(pusher_->Waiting(), 0u);
  EXPECT_EQ(
      Lines("warn", "CrowdSec local API refused 2 alerts: HTTP 422 Unprocessable Entity: no such scenario"),
      1)
      << ServiceLog();
  EXPECT_EQ(Lines("error", "CrowdSec alert push failing"), 0) << ServiceLog();
}

TEST_F(AlertPusherTest, StopEndsRunPromptlyIdleBackingOffOrInsideAHungRequest) {
  enum class At { Idle, BackingOff, Hung };
  for (const At at : {At::Idle, At::BackingOff, At::Hung}) {
    FakeLapi lapi(nullptr, "unused");
    ASSERT_TRUE(lapi.Start());
    lapi.SetWatcher(kMachine, kPassword);
    if (at == At::BackingOff) lapi.SetAlertsFallback({.status = 500});
    if (at == At::Hung) lapi.SetAlertsFallback({.hang = true});
    Make(lapi.port(), {.firstRetry = 1h, .maxRetry = 1h});
    Run();
    if (at != At::Idle) {
      ASSERT_TRUE(pusher_->Offer(AlertOn(Address(1))));
      ASSERT_TRUE(WaitUntil([&] { return !lapi.AlertPosts().empty(); }));
    }
    std::this_thread::sleep_for(50ms);  // into the wait, or deeper into the request
    const auto start = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << static_cast<int>(at);
    EXPECT_EQ(lapi.AlertPosts().size(), at == At::Idle ? 0u : 1u);
    pusher_.reset();
  }
  EXPECT_EQ(metrics_.pushErrors.Value(), 1);  // the 500; the abandoned request is no failure
}

}  // namespace
}  // namespace dz::crowdsec
