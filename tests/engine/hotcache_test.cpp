#include "engine/hotcache.h"
#include "base/clock.h"

#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <memory>
#include <thread>

#include "platform/settings.h"

namespace dz::engine {
namespace {

std::atomic<int64_t> g_now{1'700'000'000};
int64_t FakeClock() { return g_now.load(); }

class HotCacheTest : public ::testing::Test {
 protected:
  std::optional<dz::clock::ScopedClock> clock_;
  void SetUp() override {
    saved_ = settings::Current();
    SetLimits(15, 1000000);
    clock_.emplace(&FakeClock);
    ResetHotCache();
  }
  void TearDown() override {
    ResetHotCache();
    clock_.reset();
    settings::Replace(saved_);
  }
  static void SetLimits(int64_t lifeMinutes, int64_t records) {
    settings::Update([&](settings::Config& c) {
      c.DizidoDUrozavaMaxBufferLife = lifeMinutes;
      c.DizidoDUrozavaMaxBufferRecords = records;
    });
  }
  static MemoryStruct Bad() {
    MemoryStruct r;
    r.CachesResult = "BAD";
    r.MemoryCache = {12, "Source", ""};
    r.DstPort = 443;
    return r;
  }

 private:
  std::shared_ptr<const settings::Config> saved_;
};

TEST_F(HotCacheTest, AbsentKeyGivesNewRecordAndStoresNothing) {
  g_now = 5000;
  MemoryStruct r = GetInHotcache("203.0.113.9");
  MemoryStruct want;
  want.IPStr = "203.0.113.9";
  want.TempTime = 5000;
  EXPECT_EQ(r, want);
  EXPECT_EQ(MemorycacheSize(), 0);
}

TEST_F(HotCacheTest, SetStampsKeyAndTimeAndGetReturnsVerdict) {
  g_now = 10000;
  MemoryStruct in = Bad();
  in.IPStr = "something else";
  MemoryStruct stored = SetInHotCacheKey("203.0.113.9", in);
  EXPECT_EQ(stored.IPStr, "203.0.113.9");
  EXPECT_EQ(stored.SavedTime, 10000);

  g_now = 10000 + 14 * 60;
  MemoryStruct r = GetInHotcache("203.0.113.9");
  EXPECT_EQ(r.CachesResult, "BAD");
  EXPECT_EQ(r.MemoryCache.FileID, 12);
  EXPECT_EQ(r.SavedTime, 10000);
  EXPECT_EQ(r.TempTime, 10000 + 14 * 60);  // first hand-out; not stored
  g_now += 1;
  EXPECT_EQ(GetInHotcache("203.0.113.9").TempTime, g_now.load());

  // A TempTime already set is kept.
  MemoryStruct withTemp = Bad();
  withTemp.TempTime = 42;
  SetInHotCacheKey("203.0.113.10", withTemp);
  EXPECT_EQ(GetInHotcache("203.0.113.10").TempTime, 42);
}

TEST_F(HotCacheTest, EntryOlderThanLifeIsRenewedEmptyInPlace) {
  struct Case {
    int64_t ageSeconds;
    bool expired;
  };
  for (const Case& c : {Case{14 * 60, false}, Case{15 * 60, false}, Case{16 * 60, true}}) {
    ResetHotCache();
    g_now = 20000;
    SetInHotCacheKey("198.51.100.1", Bad());
    g_now = 20000 + c.ageSeconds;
    MemoryStruct r = GetInHotcache("198.51.100.1");
    if (!c.expired) {
      EXPECT_EQ(r.CachesResult, "BAD") << c.ageSeconds;
      continue;
    }
    MemoryStruct renewed;
    renewed.IPStr = "198.51.100.1";
    renewed.SavedTime = g_now.load();
    EXPECT_EQ(r, renewed);
    std::vector<MemoryStruct> all = HotCacheSnapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], renewed);
    g_now += 1;
    EXPECT_EQ(GetInHotcache("198.51.100.1").CachesResult, "");
  }
}

TEST_F(HotCacheTest, BoundEmptiesWholeMapBeforeInserting) {
  SetLimits(15, 2);
  SetInHotCacheKey("192.0.2.1", Bad());
  SetInHotCacheKey("192.0.2.2", Bad());
  SetInHotCacheKey("192.0.2.3", Bad());
  EXPECT_EQ(HotCacheSnapshot().size(), 3u);
  SetInHotCacheKey("192.0.2.4", Bad());
  std::vector<MemoryStruct> all = HotCacheSnapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].IPStr, "192.0.2.4");
  EXPECT_EQ(GetInHotcache("192.0.2.1").CachesResult, "");
}

TEST_F(HotCacheTest, SizeIsEntriesTimesEight) {
  for (int i = 0; i < 1000; ++i) SetInHotCacheKey(fmt::format("10.0.{}.{}", i / 256, i % 256), Bad());
  EXPECT_EQ(MemorycacheSize(), 8000);
  ResetHotCache();
  EXPECT_EQ(MemorycacheSize(), 0);
}

TEST_F(HotCacheTest, UnsetSettingsUseDefaults) {
  settings::Replace(std::make_shared<const settings::Config>());
  g_now = 50000;
  SetInHotCacheKey("192.0.2.50", Bad());
  SetInHotCacheKey("192.0.2.51", Bad());
  g_now += 15 * 60;
  EXPECT_EQ(GetInHotcache("192.0.2.50").CachesResult, "BAD");
  EXPECT_EQ(HotCacheSnapshot().size(), 2u);
}

TEST_F(HotCacheTest, ConcurrentStoresAndReadsStayConsistent) {
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (int i = 0; i < 50; ++i) {
        const std::string key = fmt::format("10.7.0.{}", i);
        MemoryStruct r = GetInHotcache(key);
        const bool fresh = r.CachesResult.empty() && r.DstPort == 0;
        const bool stored = r.CachesResult == "BAD" && r.DstPort == 443;
        if (r.IPStr != key || !(fresh || stored)) ++wrong;
      }
    }
  });
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 50; ++i) SetInHotCacheKey(fmt::format("10.7.0.{}", i), Bad());
    g_now += 300;  // every few rounds entries expire and get renewed by the reader
    if (round % 20 == 0) ResetHotCache();
  }
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace dz::engine
