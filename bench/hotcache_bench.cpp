// Hot cache read on the packet path: the hot cache (immutable records shared by pointer,
// the caller's copy built after the lock) against a map of plain records copied whole
// under the lock, with the same records, keys and settings read; one and two threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/hotcache.h"
#include "platform/settings.h"

namespace {

using dz::engine::AddressRecord;
// Working sets: a few busy sources (the usual packet path) and many (a scan or a flood).
constexpr int kAddresses = 100'000;

AddressRecord Sample(const std::string& ip) {
  AddressRecord r;
  r.IPStr = ip;
  r.DNSResults = "GOOD";
  r.RBLServer = "zen.spamhaus.org";
  r.CachesResult = "BAD";
  r.GeoIPCode = "fr";
  r.GeoIPRule = "NONE";
  r.GeoIPCountry = "France";
  r.Hostname = "static-" + ip + ".customers.example-isp.net";
  r.Hit = {0, "CyberCrimeIPFeed", "botnet"};
  r.DstPort = 443;
  return r;
}

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < kAddresses; ++i)
      k.push_back(fmt::format("198.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
    std::shuffle(k.begin(), k.end(), std::mt19937(3));
    return k;
  }();
  return keys;
}

// Both caches read the settings of this one store.
dz::settings::Store& Settings() {
  static dz::settings::Store store({});
  return store;
}

dz::engine::HotCache& FilledHotCache() {
  static dz::engine::HotCache* hot = [] {
    static dz::engine::HotCache cache(Settings());
    for (const std::string& k : Keys()) cache.Set(k, Sample(k));
    return &cache;
  }();
  return *hot;
}

// The representation it replaces: records stored by value and copied under the lock.
struct CopyUnderLock {
  std::mutex mu;
  std::unordered_map<std::string, AddressRecord> map;

  AddressRecord Get(const std::string& key) {
    const int64_t now = std::time(nullptr);
    const int64_t life = Settings().Current()->DizidoDUrozavaMaxBufferLife * 60;
    AddressRecord r;
    {
      std::lock_guard lock(mu);
      auto it = map.find(key);
      if (it != map.end()) r = it->second;
    }
    r.IPStr = key;
    if (r.TempTime == 0) r.TempTime = now;
    benchmark::DoNotOptimize(life);
    return r;
  }
};

CopyUnderLock& Baseline() {
  static CopyUnderLock* b = [] {
    static CopyUnderLock store;
    for (const std::string& k : Keys()) {
      AddressRecord r = Sample(k);
      r.SavedTime = std::time(nullptr);
      store.map.emplace(k, r);
    }
    return &store;
  }();
  return *b;
}

void BM_HotCacheGet(benchmark::State& state) {
  dz::engine::HotCache& hot = FilledHotCache();
  const auto& keys = Keys();
  size_t i = state.thread_index() * 7919;
  const size_t active = state.range(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hot.Get(keys[i % active]));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HotCacheGet)->Arg(1000)->Arg(kAddresses)->Threads(1)->Threads(2)->UseRealTime();

void BM_CopyUnderLockGet(benchmark::State& state) {
  CopyUnderLock& store = Baseline();
  const auto& keys = Keys();
  size_t i = state.thread_index() * 7919;
  const size_t active = state.range(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.Get(keys[i % active]));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyUnderLockGet)->Arg(1000)->Arg(kAddresses)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
