// The detection decision against the real caches and loader: what is stored, what is
// logged for each kind of hit, the syslog line of a packet, and the repeat buffer's
// window and its bound.
#include "detect/decision.h"
#include "app/reload.h"
#include "base/clock.h"

#include <optional>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/runtime.h"
#include "engine/engine.h"
#include "fakes/syslog_sink.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::detect {
namespace {

namespace fs = std::filesystem;
using engine::AddressRecord;

int64_t g_now = 1'700'000'000;
int64_t FakeNow() { return g_now; }

class DecisionTest : public ::testing::Test {
 protected:
  std::optional<dz::clock::ScopedClock> clock_;
  void SetUp() override {
    ASSERT_TRUE(runtime_);
    ASSERT_TRUE(sources::CreateDB().ok());
    dz::app::LoadSettings(*runtime_);
    // No resolver and no zone: nothing leaves the host.
    engine().resolvers.store(std::make_shared<const engine::ResolverList>());
    engine().zones.store(std::make_shared<const engine::RBLZoneTable>());
    clock_.emplace(&FakeNow);
    fs::create_directories(root.at("/var/log"));
    // Debug mode would send the logs to the console.
    const bool debug = log::DebugOn();
    log::SetDebug(false);
    const bool opened = log::OpenLogs(*store().Current());
    log::SetDebug(debug);
    ASSERT_TRUE(opened);
  }
  void TearDown() override { clock_.reset(); }
  // Source 12 lists 198.51.100.0/24; the full load sets the loaded flag.
  void LoadSources() {
    fs::create_directories(root.at("/home/brimta/sniffer/sources"));
    testing::WriteFile(root.at("/home/brimta/sniffer/sources/12"), "198.51.100.0/24\n");
    ASSERT_TRUE(testing::LoadData(*runtime_).ok());
    ASSERT_TRUE(engine().data.Loaded());
  }
  std::string MainLog() const { return testing::ReadFile(root.at("/var/log/dizidodurozava.log")); }
  settings::Store& store() { return runtime_->settings(); }
  engine::Engine& engine() { return runtime_->engine(); }
  Decider& decider() { return runtime_->detection().decider(); }
  // The address's record in this test's hot cache.
  AddressRecord Fresh(const std::string& ip) { return engine().hot.Get(ip); }

  testing::PrivateRoot root;
  std::unique_ptr<app::Runtime> runtime_ = testing::MakeRuntime();
};

TEST_F(DecisionTest, NothingIsDecidedBeforeTheDataIsLoaded) {
  fs::create_directories(root.at("/home/brimta/sniffer/sources"));
  ASSERT_TRUE(testing::LoadData(*runtime_).ok());  // empty directory: the flag stays clear
  ASSERT_FALSE(engine().data.Loaded());
  const int64_t scanned = engine().counters.scannedAddresses;
  EXPECT_TRUE(decider().CheckDecision(22, "192.0.2.10", Fresh("198.51.100.7")));
  EXPECT_EQ(engine().counters.scannedAddresses, scanned);
  EXPECT_EQ(engine().hot.Get("198.51.100.7").CachesResult, "");
}

TEST_F(DecisionTest, GoodVerdictsAreStoredAndAnswerFalse) {
  LoadSources();
  engine().trace.Start();
  EXPECT_FALSE(decider().CheckDecision(22, "192.0.2.10", Fresh("192.168.1.5")));
  EXPECT_FALSE(decider().CheckDecision(443, "192.0.2.10", Fresh("203.0.113.50")));
  EXPECT_EQ(engine().hot.Get("192.168.1.5").CachesResult, "WHITE");
  EXPECT_EQ(engine().hot.Get("203.0.113.50").CachesResult, "UNKNOWN");
  const auto lines = engine().trace.Lines("203.0.113.50");
  engine().trace.Stop();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Scan[114]: 203.0.113.50 Port 443 == UNKNOWN");
  EXPECT_EQ(MainLog(), "");
}

TEST_F(DecisionTest, BadAddressIsCountedLoggedWithItsSourceAndStored) {
  LoadSources();
  const int64_t bad = engine().counters.badAddresses;
  EXPECT_TRUE(decider().CheckDecision(22, "192.0.2.10", Fresh("198.51.100.7")));
  EXPECT_EQ(engine().counters.badAddresses, bad + 1);
  EXPECT_EQ(engine().hot.Get("198.51.100.7").CachesResult, "BAD");
  const std::string host = engine().hot.Get("198.51.100.7").Hostname;
  EXPECT_NE(MainLog().find("Detected bad IP [198.51.100.7]:22 (" + host +
                           ") Destination 192.0.2.10 Personal Source id: 12"),
            std::string::npos)
      << MainLog();
}

TEST_F(DecisionTest, SourceTextOfFeedAndBlocklistHits) {
  LoadSources();
  struct Case {
    engine::CacheRecords hit;
    std::string ending;
  } cases[] = {
      {{0, "CyberCrimeIPFeed", "c"}, "Source Engine c Cache type CyberCrimeIPFeed"},
      {{0, "RBL", ""}, "Source Engine  Cache type RBL"},
  };
  int n = 0;
  for (const auto& c : cases) {
    AddressRecord r = Fresh("203.0.113." + std::to_string(++n));
    r.CachesResult = "BAD";  // a stored verdict is returned unchanged by the check
    r.Hit = c.hit;
    EXPECT_TRUE(decider().CheckDecision(80, "x", r));
    EXPECT_NE(MainLog().find(c.ending), std::string::npos) << c.ending;
  }
}

TEST_F(DecisionTest, DetectionLineGoesToSyslogOnlyWhenSwitchedOnAndPresent) {
  LoadSources();
  testing::SyslogSink sink;
  ASSERT_TRUE(sink.ok());
  const std::string line = "FIREHOL: PCAPDETECT: IN=eth0 OUT= MAC=... SRC=198.51.100.7";
  EXPECT_TRUE(decider().CheckDecision(22, "d", Fresh("198.51.100.7"), line));
  EXPECT_EQ(sink.Receive(300), "<none>");

  store().Update([](settings::Config& c) { c.DizidoDUrozavaSyslogKernel = 1; });
  EXPECT_TRUE(decider().CheckDecision(22, "d", Fresh("198.51.100.8")));  // no packet, no line
  EXPECT_EQ(sink.Receive(300), "<none>");
  EXPECT_TRUE(decider().CheckDecision(22, "d", Fresh("198.51.100.9"), line));
  EXPECT_NE(sink.Receive().find(line), std::string::npos);
}

TEST_F(DecisionTest, RepeatBufferLetsAnAddressThroughOncePerWindow) {
  store().Update([](settings::Config& c) { c.DizidoDUrozavaMaxBufferTTL = 5; });
  const AddressRecord r = Fresh("203.0.113.9");
  struct Step {
    int64_t second;
    bool skipped;
  } steps[] = {{0, false}, {1, true}, {4, true}, {5, false}, {6, true}, {11, false}};
  const int64_t start = g_now;
  for (const auto& s : steps) {
    g_now = start + s.second;
    EXPECT_EQ(decider().SkipInLoop(r), s.skipped) << "second " << s.second;
  }
}

TEST_F(DecisionTest, ShortAddressIsNeverSkipped) {
  store().Update([](settings::Config& c) { c.DizidoDUrozavaMaxBufferTTL = 5; });
  AddressRecord r;
  r.IPStr = "1.2";
  EXPECT_FALSE(decider().SkipInLoop(r));
  EXPECT_FALSE(decider().SkipInLoop(r));
  EXPECT_EQ(decider().RepeatBufferSize(), 0u);
}

TEST_F(DecisionTest, NegativeWindowLetsEveryOccurrenceThrough) {
  store().Update([](settings::Config& c) { c.DizidoDUrozavaMaxBufferTTL = -1; });
  const AddressRecord r = Fresh("203.0.113.9");
  EXPECT_FALSE(decider().SkipInLoop(r));
  EXPECT_FALSE(decider().SkipInLoop(r));
}

TEST_F(DecisionTest, RepeatBufferKeepsOnlyAddressesOfTheWindow) {
  store().Update([](settings::Config& c) { c.DizidoDUrozavaMaxBufferTTL = 5; });
  AddressRecord r;
  // A spoofed flood: each second a new wave of 20,000 addresses never seen again.
  for (int wave = 0; wave < 30; ++wave) {
    g_now += 1;
    for (int i = 0; i < 20'000; ++i) {
      r.IPStr = "10." + std::to_string(wave) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      ASSERT_FALSE(decider().SkipInLoop(r));
    }
  }
  // At most the addresses of the last window, twice over, and never all 600,000.
  EXPECT_LE(decider().RepeatBufferSize(), 2u * 6 * 20'000);
  // A recent address is still remembered.
  r.IPStr = "10.29.0.1";
  EXPECT_TRUE(decider().SkipInLoop(r));
}

}  // namespace
}  // namespace dz::detect
