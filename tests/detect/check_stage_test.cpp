// The check stage: one check per address at a time, KATA events and flow entries that
// follow the check under way, a bounded queue that sheds, the waiting REST form, and a
// stop with checks still under way.
#include "detect/check_stage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/reload.h"
#include "app/runtime.h"
#include "detect/decision.h"
#include "engine/engine.h"
#include "fakes/dns_server.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::detect {
namespace {

using dz::testing::FakeDnsServer;
using namespace std::chrono_literals;

template <class Pred>
bool WaitFor(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Sighting Of(const std::string& address) {
  Sighting s;
  s.port = 80;
  s.destination = "192.0.2.1";
  s.record.IPStr = address;
  return s;
}

class CheckStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_);
    std::filesystem::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs(*store().Current()));
    ASSERT_TRUE(sources::CreateDB().ok());
    app::LoadSettings(*runtime_);
    // Source 12 lists 203.0.113.7; the full load sets the loaded flag.
    std::filesystem::create_directories(root_.at("/home/brimta/sniffer/sources"));
    testing::WriteFile(root_.at("/home/brimta/sniffer/sources/12"), "203.0.113.7\n");
    ASSERT_TRUE(testing::LoadData(*runtime_).ok());
    ASSERT_TRUE(engine().data.Loaded());
    engine().resolvers.store(
        std::make_shared<const engine::ResolverList>(engine::ResolverList{FakeDnsServer::kAddress}));
    engine().zones.store(std::make_shared<const engine::RBLZoneTable>());
  }
  settings::Store& store() { return runtime_->settings(); }
  engine::Engine& engine() { return runtime_->engine(); }
  // The stages under test decide with the runtime's decider, so against its engine.
  Decider& decider() { return runtime_->detection().decider(); }
  std::string MainLog() const { return testing::ReadFile(root_.at("/var/log/dizidodurozava.log")); }
  std::string ServiceLog() const {
    return testing::ReadFile(root_.at("/var/log/dizidodurozava-service.log"));
  }
  testing::PrivateRoot root_;
  FakeDnsServer server_;
  testing::ScopedDnsPort port_{server_.port()};
  std::unique_ptr<app::Runtime> runtime_ = testing::MakeRuntime();
};

TEST_F(CheckStageTest, OneCheckPerAddressAtATime) {
  server_.Set("5.113.0.203.in-addr.arpa", {FakeDnsServer::Behaviour::Silent});
  CheckStage stage(decider(), {});
  ASSERT_TRUE(stage.Start().ok());
  EXPECT_EQ(stage.Submit(Of("203.0.113.5")), CheckStage::Handed::Queued);
  ASSERT_TRUE(WaitFor([&] { return server_.queries("5.113.0.203.in-addr.arpa") == 1; }));
  // Its PTR question is unanswered: the check is still running.
  EXPECT_EQ(stage.Submit(Of("203.0.113.5")), CheckStage::Handed::AlreadyChecking);
  EXPECT_EQ(stage.Submit(Of("203.0.113.6")), CheckStage::Handed::Queued);
  ASSERT_TRUE(WaitFor([&] { return stage.Active() == 0; }));
  EXPECT_EQ(server_.queries("5.113.0.203.in-addr.arpa"), 1);
  EXPECT_EQ(engine().hot.Get("203.0.113.5").CachesResult, "UNKNOWN");
  EXPECT_EQ(engine().hot.Get("203.0.113.6").CachesResult, "UNKNOWN");
}

TEST_F(CheckStageTest, ACheckThatOutlivesAReloadStoresNothing) {
  // The listed address's host name is never answered: its check runs across the reload.
  server_.Set("7.113.0.203.in-addr.arpa", {FakeDnsServer::Behaviour::Silent});
  CheckStage stage(decider(), {});
  ASSERT_TRUE(stage.Start().ok());
  EXPECT_EQ(stage.Submit(Of("203.0.113.7")), CheckStage::Handed::Queued);
  ASSERT_TRUE(WaitFor([&] { return server_.queries("7.113.0.203.in-addr.arpa") == 1; }));
  app::ReloadDatabases(*runtime_);
  ASSERT_TRUE(engine().data.Loaded());
  ASSERT_TRUE(WaitFor([&] { return stage.Active() == 0; }));
  // Its verdict came from caches emptied meanwhile: nothing stored, nothing decided; the
  // next sighting is checked against the new data.
  EXPECT_EQ(engine().hot.Get("203.0.113.7").CachesResult, "");
  EXPECT_EQ(MainLog().find("203.0.113.7"), std::string::npos) << MainLog();
  server_.Set("7.113.0.203.in-addr.arpa", {FakeDnsServer::Behaviour::Answer, {"listed.example.org."}});
  EXPECT_TRUE(stage.SubmitAndWait(Of("203.0.113.7")));
  EXPECT_EQ(engine().hot.Get("203.0.113.7").CachesResult, "BAD");
}

Sighting Kata(const std::string& address, const std::string& event) {
  Sighting s;
  s.port = event == "file_mail" ? 25 : 22;
  s.destination = address;
  s.record.IPStr = address;
  s.record.Hit.CacheType = event;
  s.kataEvent = event;
  return s;
}

TEST_F(CheckStageTest, KataEventsWhileTheirAddressIsCheckedAreDecidedWithItsVerdict) {
  // The listed address's host name is never answered: its check stays under way.
  server_.Set("7.113.0.203.in-addr.arpa", {FakeDnsServer::Behaviour::Silent});
  CheckStage stage(decider(), {.queueBound = 16, .inFlightBound = 16, .followerBound = 3, .dns = {}});
  ASSERT_TRUE(stage.Start().ok());
  const int64_t scanned = engine().counters.scannedAddresses, bad = engine().counters.badAddresses;
  const int64_t shed = engine().counters.shedAddresses;
  EXPECT_EQ(stage.Submit(Kata("203.0.113.7", "file_mail")), CheckStage::Handed::Queued);
  ASSERT_TRUE(WaitFor([&] { return server_.queries("7.113.0.203.in-addr.arpa") == 1; }));
  EXPECT_EQ(stage.Submit(Kata("203.0.113.7", "file_mail")), CheckStage::Handed::Following);
  EXPECT_EQ(stage.Submit(Kata("203.0.113.7", "url_web")), CheckStage::Handed::Following);
  // Other sightings still start nothing while the check runs.
  EXPECT_EQ(stage.Submit(Of("203.0.113.7")), CheckStage::Handed::AlreadyChecking);
  EXPECT_EQ(stage.Submit(Kata("203.0.113.7", "file_mail")), CheckStage::Handed::Following);
  // Past the bound an event is shed, counted and warned about.
  EXPECT_EQ(stage.Submit(Kata("203.0.113.7", "file_mail")), CheckStage::Handed::Shed);
  EXPECT_EQ(engine().counters.shedAddresses - shed, 1);
  ASSERT_TRUE(WaitFor([&] { return stage.Active() == 0; }));

  // Each event announced, then decided, in arrival order; the host name asked once.
  const std::string announcedMail = "Detected bad IP [203.0.113.7]:25 (Unknown) Destination file_mail";
  const std::string decidedMail =
      "Detected bad IP [203.0.113.7]:25 (Unknown) Destination 203.0.113.7 Personal Source id: 12";
  const std::vector<std::string> expected = {
      announcedMail,
      decidedMail,
      announcedMail,
      decidedMail,
      "Detected bad IP [203.0.113.7]:22 (Unknown) Destination url_web",
      "Detected bad IP [203.0.113.7]:22 (Unknown) Destination 203.0.113.7 Personal Source id: 12",
      announcedMail,
      decidedMail};
  std::vector<std::string> lines;
  std::istringstream main(MainLog());
  for (std::string line; std::getline(main, line);) lines.push_back(nlohmann::json::parse(line)["message"]);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(engine().counters.scannedAddresses - scanned, 4);
  EXPECT_EQ(engine().counters.badAddresses - bad, 4);
  EXPECT_EQ(server_.queries("7.113.0.203.in-addr.arpa"), 1);
  EXPECT_EQ(
      testing::CountLogLines(ServiceLog(), "warn",
                             "Checks under way with 3 sightings waiting on their address: 1 sightings shed"),
      1)
      << ServiceLog();
}

TEST_F(CheckStageTest, FlowEntriesAreWrittenWhenTheCheckOfTheirSourceEnds) {
  const std::string flowPath = root_.at("/var/log/flow.log");
  store().Update([&](settings::Config& c) {
    c.DizidoDUrozavaLogFlow = 1;
    c.DizidoDUrozavaLogFlowPath = flowPath;
  });
  ASSERT_TRUE(log::OpenLogs(*store().Current()));
  server_.Set("5.113.0.203.in-addr.arpa", {FakeDnsServer::Behaviour::Silent});
  server_.Set("6.113.0.203.in-addr.arpa", {FakeDnsServer::Behaviour::Silent});
  CheckStage stage(decider(), {});
  ASSERT_TRUE(stage.Start().ok());
  auto flow = [](const std::string& src, int64_t srcPort) {
    return FlowEntry{src, "192.0.2.1", srcPort, 80, "TCP"};
  };
  auto record = [](const std::string& address) {
    engine::AddressRecord r;
    r.IPStr = address;
    return r;
  };
  // An entry waits on its source's decision; a source with none gets a check of its own,
  // which holds back neither its later entries nor a decision of that address.
  EXPECT_EQ(stage.Submit(Of("203.0.113.5")), CheckStage::Handed::Queued);
  EXPECT_EQ(stage.SubmitFlow(flow("203.0.113.5", 1001), record("203.0.113.5")),
            CheckStage::Handed::Following);
  EXPECT_EQ(stage.SubmitFlow(flow("203.0.113.6", 1002), record("203.0.113.6")), CheckStage::Handed::Queued);
  EXPECT_EQ(stage.SubmitFlow(flow("203.0.113.6", 1003), record("203.0.113.6")),
            CheckStage::Handed::Following);
  EXPECT_EQ(stage.Submit(Of("203.0.113.6")), CheckStage::Handed::Queued);
  ASSERT_TRUE(WaitFor([&] { return server_.queries() == 3; }));
  EXPECT_EQ(testing::ReadFile(flowPath), "");  // no check has ended yet
  ASSERT_TRUE(WaitFor([&] { return stage.Active() == 0; }));

  std::vector<nlohmann::json> flows;
  std::istringstream in(testing::ReadFile(flowPath));
  for (std::string line; std::getline(in, line);) flows.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(flows.size(), 3u);
  std::vector<int64_t> ports;
  for (const auto& f : flows) {
    EXPECT_EQ(f["module"], "brimtapcap");
    EXPECT_EQ(f["reputation"], "UNKNOWN");
    EXPECT_EQ(f["message"], "Statistics");
    ports.push_back(f["srcport"]);
  }
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<int64_t>{1001, 1002, 1003}));
  // Only the decisions were stored.
  EXPECT_EQ(engine().hot.Get("203.0.113.6").CachesResult, "UNKNOWN");
}

TEST_F(CheckStageTest, FullQueueShedsCountsAndWarnsOnce) {
  // Not started: nothing leaves the queue.
  CheckStage stage(decider(), {.queueBound = 2, .inFlightBound = 1, .dns = {}});
  const int64_t shedBefore = engine().counters.shedAddresses.load();
  EXPECT_EQ(stage.Submit(Of("203.0.113.1")), CheckStage::Handed::Queued);
  EXPECT_EQ(stage.Submit(Of("203.0.113.2")), CheckStage::Handed::Queued);
  for (int i = 3; i < 8; ++i) {
    EXPECT_EQ(stage.Submit(Of(fmt::format("203.0.113.{}", i))), CheckStage::Handed::Shed) << i;
  }
  EXPECT_EQ(engine().counters.shedAddresses.load() - shedBefore, 5);
  EXPECT_EQ(testing::CountLogLines(ServiceLog(), "warn",
                                   "Check queue full (2 addresses waiting): 1 addresses shed"),
            1)
      << ServiceLog();
  // A request waiting for its answer is never shed.
  std::thread waiting([&] { stage.SubmitAndWait(Of("203.0.113.9")); });
  ASSERT_TRUE(WaitFor([&] { return stage.Active() == 3; }));
  stage.Stop();
  waiting.join();
}

// A batch is handed as its items would be one after another: one check per address at
// a time, KATA events following, flow entries waiting, the queue bound reached mid-batch.
TEST_F(CheckStageTest, BatchHandOffKeepsEveryRuleOfALoneHandOff) {
  using H = CheckStage::Handed;
  enum Kind { Plain, KataEvent, Flow };
  struct Item {
    Kind kind;
    std::string address;
  };
  struct Case {
    std::string name;
    std::vector<std::string> before;  // submitted alone first
    std::vector<Item> batch;
    std::vector<H> handed;
    int64_t shed;
    std::vector<std::string> warnings;
  } cases[] = {
      {"duplicates within a batch",
       {},
       {{Plain, "203.0.113.1"}, {Plain, "203.0.113.1"}, {Plain, "203.0.113.2"}, {Plain, "203.0.113.1"}},
       {H::Queued, H::AlreadyChecking, H::Queued, H::AlreadyChecking},
       0,
       {}},
      {"an address under way",
       {"203.0.113.1"},
       {{Plain, "203.0.113.1"}, {KataEvent, "203.0.113.1"}, {Plain, "203.0.113.2"}},
       {H::AlreadyChecking, H::Following, H::Queued},
       0,
       {}},
      {"KATA followers past their bound",
       {},
       {{KataEvent, "203.0.113.7"},
        {KataEvent, "203.0.113.7"},
        {Plain, "203.0.113.7"},
        {KataEvent, "203.0.113.7"},
        {KataEvent, "203.0.113.7"},
        {KataEvent, "203.0.113.7"}},
       {H::Queued, H::Following, H::AlreadyChecking, H::Following, H::Shed, H::Shed},
       2,
       {"Checks under way with 2 sightings waiting on their address: 1 sightings shed"}},
      {"flow entries",
       {"203.0.113.1"},
       {{Flow, "203.0.113.1"}, {Flow, "203.0.113.2"}, {Flow, "203.0.113.2"}, {Plain, "203.0.113.2"}},
       {H::Following, H::Queued, H::Following, H::Queued},
       0,
       {}},
      {"the queue bound reached mid-batch",
       {"203.0.113.1"},
       {{Plain, "203.0.113.2"},
        {Plain, "203.0.113.3"},
        {Plain, "203.0.113.4"},
        {Plain, "203.0.113.2"},
        {KataEvent, "203.0.113.1"},
        {Flow, "203.0.113.5"},
        {Plain, "203.0.113.6"}},
       {H::Queued, H::Queued, H::Shed, H::AlreadyChecking, H::Following, H::Shed, H::Shed},
       3,
       {"Check queue full (3 addresses waiting): 1 addresses shed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ServiceLog();
    const int64_t shed = engine().counters.shedAddresses;
    // Not started: what is queued stays under way.
    CheckStage stage(decider(), {.queueBound = 3, .inFlightBound = 1, .followerBound = 2, .dns = {}});
    for (const std::string& address : c.before) ASSERT_EQ(stage.Submit(Of(address)), H::Queued);
    CheckStage::Batch batch;
    for (const Item& item : c.batch) {
      if (item.kind == Flow) {
        engine::AddressRecord record;
        record.IPStr = item.address;
        batch.AddFlow(FlowEntry{item.address, "192.0.2.1", 1000, 80, "TCP"}, std::move(record));
      } else {
        batch.Add(item.kind == Plain ? Of(item.address) : Kata(item.address, "file_mail"));
      }
    }
    EXPECT_EQ(stage.SubmitBatch(batch), c.handed);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(engine().counters.shedAddresses - shed, c.shed);
    const std::string warned = ServiceLog().substr(before.size());
    size_t warnings = 0;
    for (size_t at = warned.find("\"level\":\"warn\""); at != std::string::npos;
         at = warned.find("\"level\":\"warn\"", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, c.warnings.size()) << warned;
    for (const std::string& w : c.warnings) EXPECT_EQ(testing::CountLogLines(warned, "warn", w), 1) << warned;
  }
}

TEST_F(CheckStageTest, BatchOfKataEventsIsAnnouncedAndDecidedInOrder) {
  // As five events read together from one socket: the first is checked, the others follow
  // it, and every one is announced and decided.
  server_.Set("7.113.0.203.in-addr.arpa", {FakeDnsServer::Behaviour::Silent});
  CheckStage stage(decider(), {});
  ASSERT_TRUE(stage.Start().ok());
  const int64_t scanned = engine().counters.scannedAddresses, bad = engine().counters.badAddresses;
  CheckStage::Batch batch;
  for (const char* event : {"file_mail", "url_web", "file_mail"}) batch.Add(Kata("203.0.113.7", event));
  batch.Add(Of("203.0.113.8"));
  EXPECT_EQ(stage.SubmitBatch(batch),
            (std::vector<CheckStage::Handed>{CheckStage::Handed::Queued, CheckStage::Handed::Following,
                                             CheckStage::Handed::Following, CheckStage::Handed::Queued}));
  ASSERT_TRUE(WaitFor([&] { return stage.Active() == 0; }));
  const std::string mail = "Detected bad IP [203.0.113.7]:25 (Unknown) Destination ";
  const std::string web = "Detected bad IP [203.0.113.7]:22 (Unknown) Destination ";
  const std::string source = "203.0.113.7 Personal Source id: 12";
  const std::vector<std::string> expected = {mail + "file_mail", mail + source,      web + "url_web",
                                             web + source,       mail + "file_mail", mail + source};
  std::vector<std::string> lines;
  std::istringstream main(MainLog());
  for (std::string line; std::getline(main, line);) lines.push_back(nlohmann::json::parse(line)["message"]);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(engine().counters.scannedAddresses - scanned, 4);
  EXPECT_EQ(engine().counters.badAddresses - bad, 3);
  EXPECT_EQ(server_.queries("7.113.0.203.in-addr.arpa"), 1);
  EXPECT_EQ(engine().hot.Get("203.0.113.8").CachesResult, "UNKNOWN");
}

TEST_F(CheckStageTest, WaitingCallersGetTheDecisionOfTheirAddress) {
  server_.Set("7.113.0.203.in-addr.arpa", {FakeDnsServer::Behaviour::Answer, {"bad.example.org."}});
  auto checked = [this](const char* verdict) { return engine().metrics.checks.With(verdict).Value(); };
  const int64_t bad = checked("bad"), unknown = checked("unknown"), white = checked("white");
  CheckStage stage(decider(), {});
  ASSERT_TRUE(stage.Start().ok());
  bool first = false, second = false;
  std::thread a([&] { first = stage.SubmitAndWait(Of("203.0.113.7")); });
  std::thread b([&] { second = stage.SubmitAndWait(Of("203.0.113.7")); });
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  const engine::AddressRecord stored = engine().hot.Get("203.0.113.7");
  EXPECT_EQ(stored.CachesResult, "BAD");
  EXPECT_EQ(stored.Hostname, "bad.example.org");
  EXPECT_FALSE(stage.SubmitAndWait(Of("203.0.113.8")));
  // One check each, counted by its verdict.
  EXPECT_EQ(checked("bad") - bad, 1);
  EXPECT_EQ(checked("unknown") - unknown, 1);
  EXPECT_EQ(checked("white") - white, 0);
}

TEST_F(CheckStageTest, StopAbandonsChecksUnderWayAndSaysHowMany) {
  for (int i = 1; i <= 3; ++i) {
    server_.Set(fmt::format("{}.113.0.203.in-addr.arpa", i), {FakeDnsServer::Behaviour::Silent});
  }
  CheckStage stage(decider(), {});
  ASSERT_TRUE(stage.Start().ok());
  for (int i = 1; i <= 3; ++i) stage.Submit(Of(fmt::format("203.0.113.{}", i)));
  ASSERT_TRUE(WaitFor([&] { return server_.queries() == 3; }));
  stage.Stop();
  EXPECT_EQ(stage.Active(), 0u);
  EXPECT_EQ(testing::CountLogLines(ServiceLog(), "info", "Check stage stopped: 3 address checks abandoned"),
            1)
      << ServiceLog();
  EXPECT_EQ(stage.Submit(Of("203.0.113.4")), CheckStage::Handed::Shed);
  // Nothing was decided.
  EXPECT_EQ(engine().hot.Get("203.0.113.1").CachesResult, "");
}

}  // namespace
}  // namespace dz::detect
