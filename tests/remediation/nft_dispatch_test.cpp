// The nftables backend as the dispatcher runs it, beside the local ipset, against the real
// kernel in a namespace of the test's own: its decision-log and main-log lines, a failure
// reported without a stamp, and the set made ready when the workers start.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/hotcache.h"
#include "fakes/netns.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "remediation/dispatcher.h"
#include "testutil.h"

namespace dz::remediation {
namespace {

constexpr const char* kDecision = R"({"id":1,"type":"ban"})";

engine::MemoryStruct Record(const std::string& ip) {
  engine::MemoryStruct r;
  r.IPStr = ip;
  return r;
}

bool InNftSet(const std::string& address) {
  return testing::Shell("nft get element inet dzt block '{ " + address + " }' >/dev/null 2>&1 && echo yes") ==
         "yes\n";
}

class NftDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs());
    engine::ResetHotCache();
    auto cfg = std::make_shared<settings::Config>();
    cfg->DizidoDUrozavaIpSetEnabled = 1;
    cfg->DizidoDUrozavaIpSetObject = "dzblock";
    cfg->DizidoDUrozavaIpSetTimeout = 30;
    cfg->DizidoDUrozavaNftEnabled = 1;
    cfg->DizidoDUrozavaNftTable = "dzt";
    cfg->DizidoDUrozavaNftSet = "block";
    cfg->DizidoDUrozavaMaxBufferLife = 24 * 60;
    settings::Replace(cfg);
  }
  void TearDown() override { engine::ResetHotCache(); }

  std::string DecisionLog() const {
    return testing::ReadFile(root_.at("/var/log/crowdsec-custom-bouncer.log"));
  }
  std::string MainLog() const { return testing::ReadFile(root_.at("/var/log/dizidodurozava.log")); }
  std::string ServiceLog() const {
    return testing::ReadFile(root_.at("/var/log/dizidodurozava-service.log"));
  }
  bool Has(const std::string& log, const std::string& text) const {
    return log.find(text) != std::string::npos;
  }

  testing::PrivateRoot root_;
  testing::ScopedSettings restore_;
};

TEST_F(NftDispatchTest, BothLocalBackendsBlockAndLogTheirOwnLines) {
  ASSERT_EQ(
      testing::InFreshNetns([&] {
        // A detection: the ipset's fresh stamp does not hold the nftables add back.
        SetRemediation(true, "", "", Record("203.0.113.21"));
        EXPECT_TRUE(testing::HasEntry("dzblock", "203.0.113.21"));
        EXPECT_TRUE(InNftSet("203.0.113.21"));
        EXPECT_TRUE(Has(MainLog(), "Remediation done on [203.0.113.21] () inside the nftables set dzt block"))
            << MainLog();

        SetRemediation(false, "ban", kDecision, Record("203.0.113.22"), 3600);
        EXPECT_TRUE(InNftSet("203.0.113.22"));
        EXPECT_TRUE(Has(DecisionLog(), "level=info msg=\"Success add 203.0.113.22 in IPSet dzblock\""));
        EXPECT_TRUE(
            Has(DecisionLog(), "level=info msg=\"Success add 203.0.113.22 in nftables set dzt block\""))
            << DecisionLog();
        SetRemediation(false, "ban", kDecision, Record("203.0.113.22"));
        EXPECT_TRUE(
            Has(DecisionLog(), "level=info msg=\"Already present 203.0.113.22 in nftables set dzt block\""))
            << DecisionLog();
        EXPECT_TRUE(Has(MainLog(), "Already present [203.0.113.22] () inside the nftables set dzt block"))
            << MainLog();
      }),
      "");
}

TEST_F(NftDispatchTest, AFailureIsLoggedAndStoresNothing) {
  settings::Update([](settings::Config& c) {
    c.DizidoDUrozavaIpSetEnabled = 0;
    c.DizidoDUrozavaNftSet = "bad name";
  });
  ASSERT_EQ(testing::InFreshNetns([&] {
              SetRemediation(false, "ban", kDecision, Record("203.0.113.23"));
              const std::string error = "nftables table or set name is not valid";
              EXPECT_TRUE(Has(DecisionLog(), "level=error msg=\"nftables: " + error + " in dzt bad name\""))
                  << DecisionLog();
              EXPECT_TRUE(Has(ServiceLog(), "nftables: " + error)) << ServiceLog();
              EXPECT_EQ(engine::GetInHotcache("203.0.113.23").SavedTime, 0);
              EXPECT_EQ(testing::Shell("nft list tables"), "");
            }),
            "");
}

TEST_F(NftDispatchTest, StartingTheWorkersMakesTheSetReadyAndTheirAddsReachIt) {
  ASSERT_EQ(testing::InFreshNetns([&] {
              StartEnforcement();
              const std::string set = testing::Shell("nft list set inet dzt block");
              StopEnforcement();
              EXPECT_NE(set.find("flags interval,timeout"), std::string::npos) << set;
              StartEnforcement();
              SetRemediation(false, "ban", kDecision, Record("203.0.113.24"));
              // Stopping finishes the add under way; one still queued is abandoned with a
              // warning, so wait for it first.
              testing::Shell(
                  "for i in $(seq 100); do nft get element inet dzt block '{ 203.0.113.24 }' "
                  ">/dev/null 2>&1 && break; sleep 0.1; done");
              StopEnforcement();
              EXPECT_TRUE(InNftSet("203.0.113.24"));
            }),
            "");
}

}  // namespace
}  // namespace dz::remediation
