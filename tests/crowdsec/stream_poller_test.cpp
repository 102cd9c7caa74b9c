// The decision stream run against our fake local API: one service-log line when it goes
// away and one when it is back, a startup poll again after every failure, the back-off
// between retries, what reaches the sink and what is counted instead, the decision-log
// lines, and a prompt stop whether waiting or inside a hung poll.
#include "crowdsec/stream_poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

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

constexpr const char* kKey = "s3cr3t-p0ller-key";

std::string Decision(int id, const std::string& type, const std::string& scope, const std::string& value,
                     const std::string& duration = "1h", const std::string& origin = "cscli") {
  return fmt::format(R"({{"id":{},"origin":"{}","type":"{}","scope":"{}","value":"{}","duration":"{}",)"
                     R"("scenario":"manual"}})",
                     id, origin, type, scope, value, duration);
}

Filter OriginsOnly(std::vector<std::string> origins) {
  Filter filter;
  filter.origins = std::move(origins);
  return filter;
}

struct SinkCall {
  bool startup;
  std::vector<std::string> added, deleted;  // values
};

class StreamPollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    log::SetDebug(false);
    std::filesystem::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs(*store_.Current()));
  }
  void TearDown() override {
    if (poller_) poller_->Stop();
    if (thread_.joinable()) thread_.join();
    log::SetDebug(savedDebug_);
  }

  void Run(int port, StreamPoller::Options options, Filter filter = {}) {
    StreamClient::Options o;
    o.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    o.apiKey = kKey;
    o.timeout = 5s;
    o.filter = std::move(filter);
    poller_.emplace(
        StreamClient(o), options,
        [this](StreamAnswer&& answer, bool startup) {
          SinkCall call{startup, {}, {}};
          for (const auto& d : answer.added) call.added.push_back(d.value);
          for (const auto& d : answer.deleted) call.deleted.push_back(d.value);
          std::lock_guard lock(mu_);
          calls_.push_back(std::move(call));
        },
        &metrics_);
    thread_ = std::thread([this] { poller_->Run(); });
  }

  std::vector<SinkCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string ServiceLog() const {
    return testing::ReadFile(root_.at("/var/log/dizidodurozava-service.log"));
  }
  std::string DecisionLog() const {
    return testing::ReadFile(root_.at("/var/log/crowdsec-custom-bouncer.log"));
  }
  // Service-log lines of the level whose message starts and ends so.
  int Lines(std::string_view level, std::string_view start, std::string_view end = "") const {
    int n = 0;
    for (const testing::LogLine& line : testing::LogLines(ServiceLog())) {
      n += line.level == level && line.message.starts_with(start) && line.message.ends_with(end);
    }
    return n;
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  testing::PrivateRoot root_;
  settings::Store store_{{}};
  bool savedDebug_ = false;
  metrics::Registry registry_;
  StreamMetrics metrics_{registry_};
  std::mutex mu_;
  std::vector<SinkCall> calls_;
  std::optional<StreamPoller> poller_;
  std::thread thread_;
};

TEST_F(StreamPollerTest, AnOutageWritesOneLineWhenItStartsAndOneWhenItEnds) {
  const int port = testing::UnusedPort();
  Run(port, {.poll = 50ms, .firstRetry = 20ms, .maxRetry = 80ms});
  ASSERT_TRUE(WaitUntil([&] { return metrics_.errors.Value() >= 4; }));
  EXPECT_EQ(Lines("error", "CrowdSec local API unreachable: Failed to connect", "; retrying"), 1)
      << ServiceLog();
  EXPECT_TRUE(Calls().empty());

  std::optional<FakeLapi> lapi;
  lapi.emplace(nullptr, kKey);
  ASSERT_TRUE(lapi->Start(port)) << "port " << port << " was taken meanwhile";
  lapi->Push({.body = R"({"new":[)" + Decision(1, "ban", "Ip", "203.0.113.7") + "]}"});
  ASSERT_TRUE(WaitUntil([&] { return lapi->Requests().size() >= 3; }));
  EXPECT_EQ(Lines("info", "CrowdSec local API answers again"), 1) << ServiceLog();
  std::vector<SinkCall> calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(calls[0].startup);
  EXPECT_EQ(calls[0].added, std::vector<std::string>{"203.0.113.7"});
  EXPECT_FALSE(calls[1].startup);

  // Gone again: one more line; back: a startup poll again, the answer of a failed delta
  // being possibly lost.
  lapi.reset();
  const int64_t errorsBefore = metrics_.errors.Value();
  ASSERT_TRUE(WaitUntil([&] { return metrics_.errors.Value() >= errorsBefore + 3; }));
  EXPECT_EQ(Lines("error", "CrowdSec local API unreachable: ", "; retrying"), 2) << ServiceLog();
  lapi.emplace(nullptr, kKey);
  ASSERT_TRUE(lapi->Start(port)) << "port " << port << " was taken meanwhile";
  const size_t before = Calls().size();
  ASSERT_TRUE(WaitUntil([&] { return Calls().size() > before; }));
  EXPECT_TRUE(Calls()[before].startup);
  EXPECT_TRUE(lapi->Requests().front().startup);
  EXPECT_EQ(Lines("info", "CrowdSec local API answers again"), 2) << ServiceLog();

  poller_->Stop();
  thread_.join();
  // Every failure in the decision log, the startup answers with their counts, never the key.
  const std::string decisions = DecisionLog();
  EXPECT_EQ(Count(decisions, "level=error msg=\"CrowdSec stream failed: "), metrics_.errors.Value())
      << decisions;
  EXPECT_EQ(Count(decisions, "level=info msg=\"CrowdSec stream: 1 added, 0 deleted\""), 1) << decisions;
  EXPECT_EQ(Count(decisions, "level=info msg=\"CrowdSec stream: 0 added, 0 deleted\""), 1) << decisions;
  EXPECT_EQ(metrics_.requests.Value(), metrics_.errors.Value() + static_cast<int64_t>(Calls().size()));
  EXPECT_EQ(ServiceLog().find(kKey), std::string::npos);
  EXPECT_EQ(decisions.find(kKey), std::string::npos);
}

TEST_F(StreamPollerTest, RetriesBackOffDoublingToTheCeilingAndStartAgainAfterASuccess) {
  FakeLapi lapi(nullptr, kKey);
  ASSERT_TRUE(lapi.Start());
  lapi.SetFallback({.status = 503, .body = R"({"message":"down for a moment"})"});
  Run(lapi.port(), {.poll = 50ms, .firstRetry = 100ms, .maxRetry = 800ms});
  ASSERT_TRUE(WaitUntil([&] { return lapi.Requests().size() >= 7; }));
  lapi.SetFallback({});
  ASSERT_TRUE(WaitUntil([&] { return Calls().size() >= 2; }));
  lapi.SetFallback({.status = 503});
  const size_t successes = lapi.Requests().size();
  ASSERT_TRUE(WaitUntil([&] { return lapi.Requests().size() >= successes + 2; }));

  const std::vector<FakeLapi::Request> seen = lapi.Requests();
  const std::chrono::milliseconds least[] = {100ms, 200ms, 400ms, 800ms, 800ms, 800ms};
  for (size_t i = 0; i < std::size(least); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i + 1].at - seen[i].at);
    EXPECT_GE(gap, least[i] * 95 / 100) << "retry " << i;
    if (i >= 4) {
      EXPECT_LT(gap, 1400ms) << "retry " << i << " past the ceiling";  // doubled: 1.6 s, 3.2 s
    }
    EXPECT_TRUE(seen[i].startup) << i;
  }
  // After a success the back-off starts at its first step again.
  const auto firstRetry =
      std::chrono::duration_cast<std::chrono::milliseconds>(seen[successes + 1].at - seen[successes].at);
  EXPECT_LT(firstRetry, 700ms);
  EXPECT_EQ(Lines("error", "CrowdSec local API unreachable: HTTP 503 Service Unavailable: down for a moment",
                  "; retrying"),
            1)
      << ServiceLog();
  EXPECT_EQ(Lines("error", "CrowdSec local API unreachable: HTTP 503 Service Unavailable; retrying"), 1)
      << ServiceLog();
}

TEST_F(StreamPollerTest, TheSinkGetsTakenDecisionsAndTheRestIsCountedByReason) {
  FakeLapi lapi(nullptr, kKey);
  ASSERT_TRUE(lapi.Start());
  const std::string startup =
      R"({"new":[)" + Decision(1, "ban", "Ip", "203.0.113.7") + "," +
      Decision(2, "captcha", "Ip", "203.0.113.8") + "," + Decision(3, "ban", "Country", "XX") + "," +
      Decision(4, "ban", "Ip", "not-an-address") + "," + Decision(5, "ban", "Ip", "203.0.113.9", "-3s") +
      "," + Decision(6, "ban", "Ip", "203.0.113.10", "1h", "CAPI") + "," +
      Decision(7, "ban", "Range", "2001:db8:7::/64") + R"(,{"id":"eight"}],"deleted":[)" +
      Decision(9, "ban", "Ip", "198.51.100.9", "-1s") + "," + Decision(10, "ban", "Country", "YY", "-1s") +
      "]}";
  lapi.Push({.body = startup});
  lapi.Push({});
  lapi.Push({.body = R"({"new":null,"deleted":[)" + Decision(1, "ban", "Ip", "203.0.113.7", "-1s") + "]}"});
  Run(lapi.port(), {.poll = 30ms, .firstRetry = 30ms, .maxRetry = 30ms}, OriginsOnly({"cscli", "crowdsec"}));
  ASSERT_TRUE(WaitUntil([&] { return Calls().size() >= 4; }));
  poller_->Stop();
  thread_.join();

  const std::vector<SinkCall> calls = Calls();
  EXPECT_TRUE(calls[0].startup);
  EXPECT_EQ(calls[0].added, (std::vector<std::string>{"203.0.113.7", "2001:db8:7::/64"}));
  EXPECT_EQ(calls[0].deleted, std::vector<std::string>{"198.51.100.9"});
  EXPECT_FALSE(calls[1].startup);
  EXPECT_TRUE(calls[1].added.empty() && calls[1].deleted.empty());  // empty deltas reach the sink too
  EXPECT_EQ(calls[2].deleted, std::vector<std::string>{"203.0.113.7"});

  EXPECT_EQ(metrics_.received.With("add").Value(), 7);
  EXPECT_EQ(metrics_.received.With("del").Value(), 3);
  for (const auto& [reason, n] : std::vector<std::pair<std::string, int64_t>>{
           {"type", 1}, {"scope", 2}, {"value", 1}, {"expired", 1}, {"origin", 1}, {"malformed", 1}}) {
    EXPECT_EQ(metrics_.passedOver.With(reason).Value(), n) << reason;
  }
  EXPECT_NE(registry_.Text().find("dizidodurozava_crowdsec_decisions_passed_over_total{reason=\"scope\"} 2"),
            std::string::npos)
      << registry_.Text();
  EXPECT_EQ(Lines("warn", "CrowdSec stream: 1 malformed decisions passed over"), 1) << ServiceLog();

  // One line for the startup answer and one per delta that carried something.
  const std::string decisions = DecisionLog();
  EXPECT_EQ(Count(decisions, "\n"), 2) << decisions;
  EXPECT_EQ(Count(decisions, "level=info msg=\"CrowdSec stream: 2 added, 1 deleted\"\n"), 1) << decisions;
  EXPECT_EQ(Count(decisions, "level=info msg=\"CrowdSec stream: 0 added, 1 deleted\"\n"), 1) << decisions;
  EXPECT_EQ(Lines("error", "CrowdSec local API unreachable"), 0) << ServiceLog();
}

// Deltas that changed something are followed, once quiet, by one whole answer (the local
// API's deltas can miss a decision written during a burst), and quiet deltas by none.
TEST_F(StreamPollerTest, ABurstOfChangesIsFollowedByOneWholeAnswerOnceItSettles) {
  FakeLapi lapi(nullptr, kKey);
  ASSERT_TRUE(lapi.Start());
  lapi.Push({});  // the startup answer
  lapi.Push({.body = R"({"new":[)" + Decision(1, "ban", "Ip", "203.0.113.7") + R"(],"deleted":null})"});
  lapi.Push({.body = R"({"new":[)" + Decision(2, "ban", "Ip", "203.0.113.8") + R"(],"deleted":null})"});
  Run(lapi.port(), {.poll = 20ms, .wholeEvery = 0ms, .repairAfter = 150ms, .repairGap = 300ms});
  ASSERT_TRUE(WaitUntil([&] {
    const auto seen = lapi.Requests();
    return std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.startup; }) >= 2;
  }));
  std::this_thread::sleep_for(600ms);  // quiet deltas since: no whole answer more
  poller_->Stop();
  thread_.join();

  const std::vector<FakeLapi::Request> seen = lapi.Requests();
  std::vector<size_t> wholes;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].startup) wholes.push_back(i);
  }
  ASSERT_EQ(wholes.size(), 2u);
  EXPECT_EQ(wholes[0], 0u);
  // Not before the quiet spell after the second change, nor before the gap since the first.
  EXPECT_GE(seen[wholes[1]].at - seen[2].at, 150ms * 95 / 100);
  EXPECT_GE(seen[wholes[1]].at - seen[0].at, 300ms * 95 / 100);
}

TEST_F(StreamPollerTest, StopsPromptlyWhileWaitingAndInsideAHungPoll) {
  for (const bool hung : {false, true}) {
    FakeLapi lapi(nullptr, kKey);
    ASSERT_TRUE(lapi.Start());
    if (hung) lapi.SetFallback({.hang = true});
    calls_.clear();
    Run(lapi.port(), {.poll = 1h, .firstRetry = 1h, .maxRetry = 1h});
    ASSERT_TRUE(WaitUntil([&] { return !lapi.Requests().empty() && (hung || !Calls().empty()); }));
    std::this_thread::sleep_for(50ms);  // into the wait, or deeper into the poll
    const auto start = std::chrono::steady_clock::now();
    poller_->Stop();
    thread_.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << (hung ? "hung poll" : "waiting");
    EXPECT_EQ(lapi.Requests().size(), 1u);
    poller_.reset();
  }
  // An abandoned poll is no outage.
  EXPECT_EQ(Lines("error", "CrowdSec local API unreachable"), 0) << ServiceLog();
  EXPECT_EQ(DecisionLog().find("level=error"), std::string::npos) << DecisionLog();
}

TEST_F(StreamPollerTest, AStopBeforeRunSendsNothing) {
  FakeLapi lapi(nullptr, kKey);
  ASSERT_TRUE(lapi.Start());
  StreamClient::Options o;
  o.url = lapi.Url();
  o.apiKey = kKey;
  StreamPoller poller(
      StreamClient(o), {}, [](StreamAnswer&&, bool) {}, nullptr);
  poller.Stop();
  poller.Run();
  EXPECT_TRUE(lapi.Requests().empty());
}

}  // namespace
}  // namespace dz::crowdsec
