#include "engine/sourcecache.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <bit>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace dz::engine {
namespace {

std::atomic<int64_t> g_now{1'700'000'000};
int64_t FakeClock() { return g_now.load(); }
uint64_t ConstantHash(std::string_view) { return 0x1234'5678'9abc'def0ULL; }
// Few distinct values, so most keys collide both in shard and in tag.
uint64_t LengthHash(std::string_view key) { return uint64_t{key.size() % 3} * 0x9E37'79B9'7F4A'7C15ULL; }

std::unique_ptr<SourceCache> Make(SourceCache::Options o) {
  if (o.clock == nullptr) o.clock = &FakeClock;
  auto made = SourceCache::Create(o);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text);
  return std::move(made.value());
}

std::string Value(const SourceCache& c, std::string_view key) {
  auto got = c.Get(key);
  return got.ok() ? *got : "<" + got.error().text + ">";
}

TEST(SourceCacheTest, AppendCreatesThenConcatenatesWithoutSeparator) {
  auto cache = Make({});
  ASSERT_TRUE(cache->Append("198.51.100.7", "|12|Source").ok());
  EXPECT_EQ(Value(*cache, "198.51.100.7"), "|12|Source");
  ASSERT_TRUE(cache->Append("198.51.100.7", "|7|Source").ok());
  EXPECT_EQ(Value(*cache, "198.51.100.7"), "|12|Source|7|Source");
  EXPECT_EQ(cache->Len(), 1u);
  EXPECT_EQ(Value(*cache, "198.51.100.8"), "<Entry not found>");
  // Keys are taken exactly as given: no trimming, no normalisation.
  EXPECT_EQ(Value(*cache, "198.51.100.7 "), "<Entry not found>");
  EXPECT_EQ(Value(*cache, "198.51.100.07"), "<Entry not found>");
}

TEST(SourceCacheTest, AppendManyKeepsTheOrderOfEachKeyAndCountsRefusals) {
  auto cache = Make({.shards = 4, .initialShardBytes = 64, .maxShardBytes = 64 * 1024});
  ASSERT_TRUE(cache->Append("10.0.0.1", "a|").ok());
  const std::string tooLong(256, 'k');
  std::vector<std::string> owned;
  for (int i = 0; i < 3000; ++i) owned.push_back("192.0.2." + std::to_string(i % 1000));
  std::vector<std::string_view> keys(owned.begin(), owned.end());
  keys.insert(keys.begin() + 5, "10.0.0.1");
  keys.insert(keys.begin() + 9, tooLong);
  SourceCache::BatchResult r = cache->AppendMany(keys, "b|");
  EXPECT_EQ(r.stored, 3001u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.firstError.text, "Key is too long");
  EXPECT_EQ(cache->Get("10.0.0.1").value(), "a|b|");
  // Each of the 1000 addresses came three times: its value grew in order.
  EXPECT_EQ(cache->Get("192.0.2.7").value(), "b|b|b|");
  EXPECT_EQ(cache->Len(), 1001u);
}

TEST(SourceCacheTest, CollidingHashesKeepKeysApart) {
  for (SourceCache::HashFn hash : {&ConstantHash, &LengthHash}) {
    auto cache = Make({.shards = 8, .hash = hash});
    std::map<std::string, std::string> want;
    for (int i = 0; i < 300; ++i) {
      const std::string key = fmt::format("10.0.{}.{}", i / 10, i % 10);
      ASSERT_TRUE(cache->Append(key, fmt::format("|{}|Source", i)).ok());
      want[key] = fmt::format("|{}|Source", i);
    }
    // Rewriting every third key moves it and frees its old slot inside the probe runs.
    for (int i = 0; i < 300; i += 3) {
      const std::string key = fmt::format("10.0.{}.{}", i / 10, i % 10);
      ASSERT_TRUE(cache->Append(key, "x").ok());
      want[key] += "x";
    }
    for (const auto& [key, value] : want) EXPECT_EQ(Value(*cache, key), value) << key;
    EXPECT_EQ(cache->Len(), want.size());
    EXPECT_EQ(Value(*cache, "10.0.0.10"), "<Entry not found>");
    EXPECT_EQ(Value(*cache, "10.0.3"), "<Entry not found>");
  }
}

TEST(SourceCacheTest, ManyMaskWalkKeysReadBack) {
  auto cache = Make({});
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(
        cache->Append(fmt::format("10.{}.{}.0/24", i >> 8, i & 255), fmt::format("|{}|Source", i % 97)).ok());
  }
  EXPECT_EQ(cache->Len(), 100000u);
  for (int i = 0; i < 100000; i += 7) {
    ASSERT_EQ(Value(*cache, fmt::format("10.{}.{}.0/24", i >> 8, i & 255)),
              fmt::format("|{}|Source", i % 97));
  }
}

TEST(SourceCacheTest, ResetEmptiesEveryShardAndShrinksIt) {
  SourceCache::Options o;
  auto cache = Make(o);
  const size_t initial = cache->Capacity();
  EXPECT_EQ(initial, o.shards * o.initialShardBytes);
  const std::string value(200, 's');
  for (int i = 0; i < 50000; ++i)
    ASSERT_TRUE(cache->Append(fmt::format("10.1.{}.{}", i >> 8, i & 255), value).ok());
  EXPECT_GT(cache->Capacity(), initial);
  cache->Reset();
  EXPECT_EQ(cache->Len(), 0u);
  EXPECT_EQ(cache->Capacity(), initial);
  EXPECT_EQ(Value(*cache, "10.1.0.5"), "<Entry not found>");
  ASSERT_TRUE(cache->Append("10.1.0.5", "|2|Source").ok());
  EXPECT_EQ(Value(*cache, "10.1.0.5"), "|2|Source");
}

TEST(SourceCacheTest, LifeWindowDropsOldEntriesOnlyOnWrite) {
  g_now = 1'000'000;
  auto cache = Make({.shards = 1});
  ASSERT_TRUE(cache->Append("a", "|1|Source").ok());
  g_now += 86400;  // exactly one window old: kept
  ASSERT_TRUE(cache->Append("b", "|2|Source").ok());
  EXPECT_EQ(Value(*cache, "a"), "|1|Source");

  g_now += 1;  // "a" is now older than the window, but reads never expire anything
  EXPECT_EQ(Value(*cache, "a"), "|1|Source");
  ASSERT_TRUE(cache->Append("c", "|3|Source").ok());
  EXPECT_EQ(Value(*cache, "a"), "<Entry not found>");
  EXPECT_EQ(Value(*cache, "b"), "|2|Source");
  EXPECT_EQ(cache->Len(), 2u);

  // An append renews the entry; appending to an expired one starts afresh.
  g_now += 86399;  // "b" exactly one window old
  ASSERT_TRUE(cache->Append("b", "|4|Source").ok());
  EXPECT_EQ(Value(*cache, "b"), "|2|Source|4|Source");
  g_now += 86401;
  ASSERT_TRUE(cache->Append("b", "|5|Source").ok());
  EXPECT_EQ(Value(*cache, "b"), "|5|Source");
  EXPECT_EQ(Value(*cache, "c"), "<Entry not found>");
}

// Random appends on a tiny shard (wraps, rebuilds, evictions) checked against a model:
// whatever is present holds exactly its bytes, and what was dropped is always the
// oldest-written.
TEST(SourceCacheTest, FullShardDropsOldestWithoutCorruption) {
  SourceCache::Options o{.shards = 1, .initialShardBytes = 256, .maxShardBytes = 4096};
  auto cache = Make(o);
  std::mt19937 rng(7);
  std::map<std::string, std::string> value;
  std::map<std::string, int> lastWrite;
  for (int step = 0; step < 20000; ++step) {
    const std::string key = fmt::format("192.0.2.{}", rng() % 200);
    const std::string piece(1 + rng() % 40, static_cast<char>('a' + step % 26));
    const bool present = cache->Get(key).ok();
    ASSERT_TRUE(cache->Append(key, piece).ok());
    value[key] = (present ? value[key] : "") + piece;
    lastWrite[key] = step;

    if (step % 97 != 0) continue;
    int newestMissing = -1;
    int oldestPresent = 1 << 30;
    for (const auto& [k, when] : lastWrite) {
      auto got = cache->Get(k);
      if (got.ok()) {
        ASSERT_EQ(*got, value[k]) << k;
        oldestPresent = std::min(oldestPresent, when);
      } else {
        newestMissing = std::max(newestMissing, when);
      }
    }
    ASSERT_LT(newestMissing, oldestPresent) << "step " << step;
    ASSERT_LE(cache->Capacity(0), o.maxShardBytes);
  }
  EXPECT_EQ(cache->Capacity(0), o.maxShardBytes);
  EXPECT_GT(cache->Len(), 0u);
  EXPECT_LT(cache->Len(), 200u);
}

TEST(SourceCacheTest, ConcurrentReadersSeeWholeValues) {
  auto cache = Make({.shards = 4, .initialShardBytes = 1024, .maxShardBytes = 64 * 1024});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> hits{0};
  const std::regex whole("(\\|[0-9]+\\|Source)+");
  auto reader = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (!done.load()) {
      auto got = cache->Get(fmt::format("10.9.{}.0/24", rng() % 500));
      if (!got.ok()) continue;
      ++hits;
      if (!std::regex_match(*got, whole)) ++torn;
    }
  };
  std::thread r1(reader, 1), r2(reader, 2);
  for (int i = 0; i < 30000; ++i) {
    ASSERT_TRUE(cache->Append(fmt::format("10.9.{}.0/24", i % 500), fmt::format("|{}|Source", i)).ok());
  }
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(hits.load(), 0);
}

TEST(SourceCacheTest, ValueBiggerThanFreeSpaceGrowsTheShardOrIsRefused) {
  auto cache = Make({.shards = 1});
  ASSERT_TRUE(cache->Append("small", "|1|Source").ok());
  const std::string mb(1 << 20, 'v');
  ASSERT_TRUE(cache->Append("big", mb).ok());
  EXPECT_EQ(Value(*cache, "big"), mb);
  EXPECT_EQ(Value(*cache, "small"), "|1|Source");
  ASSERT_TRUE(cache->Append("big", mb).ok());
  EXPECT_EQ(Value(*cache, "big").size(), 2u << 20);

  // A whole entry above the 4 MB shard limit is refused and the key keeps its bytes.
  const std::string three(3 << 20, 'w');
  Status refused = cache->Append("big", three);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "Entry is bigger than max shard size");
  EXPECT_EQ(Value(*cache, "big").size(), 2u << 20);
  EXPECT_FALSE(cache->Append("huge", std::string(5 << 20, 'h')).ok());
  EXPECT_EQ(Value(*cache, "huge"), "<Entry not found>");
  EXPECT_LE(cache->Capacity(), size_t{4} << 20);
}

TEST(SourceCacheTest, KeyLongerThan255BytesIsRefused) {
  auto cache = Make({.shards = 1});
  EXPECT_TRUE(cache->Append(std::string(255, 'k'), "v").ok());
  EXPECT_FALSE(cache->Append(std::string(256, 'k'), "v").ok());
  EXPECT_EQ(Value(*cache, std::string(255, 'k')), "v");
}

TEST(SourceCacheTest, CreateRejectsBadOptions) {
  EXPECT_FALSE(SourceCache::Create({.shards = 3}).ok());
  EXPECT_FALSE(SourceCache::Create({.initialShardBytes = 8}).ok());
  EXPECT_FALSE(SourceCache::Create({.initialShardBytes = 8 << 20}).ok());
  EXPECT_FALSE(SourceCache::Create({.maxShardBytes = 8 << 20}).ok());
  EXPECT_FALSE(SourceCache::Create({.lifeWindowSeconds = 0}).ok());
  EXPECT_FALSE(SourceCache::Create({.filterWords = 3}).ok());
  EXPECT_FALSE(SourceCache::Create({.filterWords = 1 << 14, .maxFilterWords = 1 << 13}).ok());
  EXPECT_FALSE(SourceCache::Create({.filterWords = 1 << 14, .maxFilterWords = 3 << 14}).ok());
  EXPECT_FALSE(SourceCache::Create({.filterWords = 1 << 14, .maxFilterWords = size_t{1} << 28}).ok());
  EXPECT_TRUE(SourceCache::Create({.filterWords = 0, .maxFilterWords = 0}).ok());
}

// The presence filter may only answer "absent" for keys never stored since the last
// reset, however crowded it is: one word for every key, no filter, one word growing
// through every size and past its limit, the default.
TEST(SourceCacheTest, PresenceFilterNeverDeniesAStoredKey) {
  struct Case {
    size_t words;
    size_t maxWords;
  };
  const SourceCache::Options defaults;
  for (const Case& c :
       {Case{1, 1}, Case{0, 0}, Case{1, 256}, Case{defaults.filterWords, defaults.maxFilterWords}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.words, c.maxWords));
    auto cache = Make({.shards = 4, .filterWords = c.words, .maxFilterWords = c.maxWords});
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(cache->Append(fmt::format("192.0.{}.{}", i / 256, i % 256), "|1|Source").ok());
      }
      for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(Value(*cache, fmt::format("192.0.{}.{}", i / 256, i % 256)), "|1|Source");
        ASSERT_EQ(Value(*cache, fmt::format("198.51.{}.{}", i / 256, i % 256)), "<Entry not found>");
      }
      cache->Reset();
      EXPECT_EQ(Value(*cache, "192.0.0.1"), "<Entry not found>");
    }
  }
}

// Keys crowding the filter make it grow: few absent keys pass it once many are stored.
TEST(SourceCacheTest, PresenceFilterGrowsWithTheKeysStored) {
  auto cache = Make({.shards = 16, .filterWords = 1 << 8});
  std::vector<std::string> owned;
  for (int i = 0; i < 200000; ++i)
    owned.push_back(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
  std::vector<std::string_view> keys(owned.begin(), owned.end());
  ASSERT_EQ(cache->AppendMany(keys, "|1|Source").failed, 0u);
  int passed = 0, asked = 0;
  for (int i = 0; i < 100000; i += 64) {
    std::vector<std::string> absent;
    for (int k = 0; k < 64; ++k)
      absent.push_back(fmt::format("172.{}.{}.{}", (i + k) >> 16, ((i + k) >> 8) & 255, (i + k) & 255));
    std::vector<std::string_view> views(absent.begin(), absent.end());
    passed += std::popcount(cache->MayContain(views));
    asked += 64;
  }
  EXPECT_LT(passed, asked / 100);  // a 2 KB filter would let nearly all of them through
  for (int i = 0; i < 200000; i += 997) EXPECT_EQ(Value(*cache, owned[i]), "|1|Source");
  // After a reset the filter starts small again and still grows.
  cache->Reset();
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(cache->Append(owned[i], "|2|Source").ok());
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(Value(*cache, owned[i]), "|2|Source");
  EXPECT_EQ(Value(*cache, owned[5000]), "<Entry not found>");
}

// Readers asking for keys stored earlier while appends keep rebuilding the filter larger
// (and resets start it over) must never be told a stored key is absent.
TEST(SourceCacheTest, PresenceFilterGrowthNeverHidesAStoredKey) {
  auto cache = Make({.shards = 8, .filterWords = 1, .maxFilterWords = 1 << 16});
  constexpr int kKeys = 60000;
  std::vector<std::string> owned;
  for (int i = 0; i < kKeys; ++i)
    owned.push_back(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
  std::atomic<int> stored{0};
  std::atomic<bool> done{false};
  std::atomic<int> hidden{0};
  std::atomic<bool> idle{false};  // the reader saw no key to ask for
  std::thread reader([&] {
    std::mt19937 rng(7);
    while (!done.load()) {
      const int n = stored.load();
      if (n == 0) {
        idle.store(true);
        continue;
      }
      const std::string& key = owned[rng() % n];
      const std::string_view view = key;
      if ((cache->MayContain(std::span(&view, 1)) & 1) == 0 || !cache->Get(key).ok()) ++hidden;
    }
  });
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_TRUE(cache->Append(owned[i], "|1|Source").ok());
      stored.store(i + 1);
    }
    // The reader stops asking before the reset empties the cache.
    stored.store(0);
    idle.store(false);
    while (!idle.load()) std::this_thread::yield();
    cache->Reset();
  }
  done = true;
  reader.join();
  EXPECT_EQ(hidden.load(), 0);
}

}  // namespace
}  // namespace dz::engine
