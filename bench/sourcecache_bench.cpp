// Source cache against a plain std::unordered_map<std::string, std::string> holding the
// same 1,000,000 mask-walk keys: nanoseconds per append and per get, and resident bytes
// per entry (RSS from /proc/self/statm before and after filling). Gets are also compared
// with the same map behind a mutex, as a map shared between threads must be.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/sourcecache.h"

namespace {

constexpr int kEntries = 1'000'000;

using dz::engine::SourceCache;
using PlainMap = std::unordered_map<std::string, std::string>;

struct Data {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<uint32_t> readOrder;  // random order of the reads, the same for both
};

// Keys shaped like the mask walk's: addresses, /24 and /16 networks.
const Data& TheData() {
  static const Data data = [] {
    Data d;
    d.keys.reserve(kEntries);
    d.values.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
      const int a = i >> 16, b = (i >> 8) & 255, c = i & 255;
      switch (i % 3) {
        case 0:
          d.keys.push_back(fmt::format("10.{}.{}.{}", a, b, c));
          break;
        case 1:
          d.keys.push_back(fmt::format("{}.{}.{}.0/24", 20 + a, b, c));
          break;
        default:
          d.keys.push_back(fmt::format("{}.{}.{}.0/16", 100 + a, b, c));
          break;
      }
      d.values.push_back(i % 10 == 0 ? std::string("botnet|0|CyberCrimeIPFeed")
                                     : fmt::format("|{}|Source", 1 + i % 50));
    }
    d.readOrder.resize(kEntries);
    for (uint32_t i = 0; i < kEntries; ++i) d.readOrder[i] = i;
    std::shuffle(d.readOrder.begin(), d.readOrder.end(), std::mt19937(42));
    return d;
  }();
  return data;
}

long ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Freed heap pages of earlier runs must not hide the cost of the next fill.
long Baseline() {
  malloc_trim(0);
  return ResidentBytes();
}

std::unique_ptr<SourceCache> NewCache() { return std::move(SourceCache::Create({}).value()); }

void FillCache(SourceCache& cache, const Data& d) {
  for (int i = 0; i < kEntries; ++i) benchmark::DoNotOptimize(cache.Append(d.keys[i], d.values[i]).ok());
}

void FillMap(PlainMap& map, const Data& d) {
  for (int i = 0; i < kEntries; ++i) map[d.keys[i]] += d.values[i];
}

template <class Store, class Make, class Fill>
void FillRun(benchmark::State& state, Make make, Fill fill) {
  const Data& d = TheData();
  for (auto _ : state) {
    const long before = Baseline();
    Store store = make();
    fill(*store, d);
    state.PauseTiming();
    state.counters["bytes_per_entry"] = double(ResidentBytes() - before) / kEntries;
    store.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_append"] = benchmark::Counter(
      double(kEntries) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SourceCacheFill(benchmark::State& state) {
  FillRun<std::unique_ptr<SourceCache>>(state, NewCache, FillCache);
}
BENCHMARK(BM_SourceCacheFill)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnorderedMapFill(benchmark::State& state) {
  FillRun<std::unique_ptr<PlainMap>>(
      state, [] { return std::make_unique<PlainMap>(); }, FillMap);
}
BENCHMARK(BM_UnorderedMapFill)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

const SourceCache& FilledCache() {
  static const std::unique_ptr<SourceCache> cache = [] {
    auto c = NewCache();
    FillCache(*c, TheData());
    return c;
  }();
  return *cache;
}

const PlainMap& FilledMap() {
  static const std::unique_ptr<PlainMap> map = [] {
    auto m = std::make_unique<PlainMap>();
    FillMap(*m, TheData());
    return m;
  }();
  return *map;
}

std::string MapGet(const PlainMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// A second map with the same data behind one mutex: what a shared map in the daemon would
// need. Its own copy, so that no contestant finds another's lines warm.
struct LockedMap {
  mutable std::mutex mu;
  PlainMap map;
  std::string Get(const std::string& key) const {
    std::lock_guard lock(mu);
    return MapGet(map, key);
  }
};

const LockedMap& FilledLockedMap() {
  static const std::unique_ptr<LockedMap> locked = [] {
    auto l = std::make_unique<LockedMap>();
    FillMap(l->map, TheData());
    return l;
  }();
  return *locked;
}

// Blocks of gets alternate between the stores (same keys, same order); each round of
// blocks gives one ratio, and the median ratio holds up when other work on the machine
// comes and goes, where totals do not.
// Independent gets let the processor overlap the memory misses of consecutive plain-map
// lookups; a lock's atomic instruction stops that overlap. In the dependent mode each
// key depends on the previous value read, as in the check pipeline, so no store
// overlaps lookups.
void BM_GetSideBySide(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr size_t kBlock = 4096;
  const bool dependent = state.range(0) == 1;
  const Data& d = TheData();
  const SourceCache& cache = FilledCache();
  const PlainMap& map = FilledMap();
  const LockedMap& locked = FilledLockedMap();
  size_t start = 0;
  auto timeBlock = [&](auto&& get) {
    const auto t = Clock::now();
    size_t carry = 0;  // always 0, but the processor cannot know it
    for (size_t k = start; k < start + kBlock; ++k) {
      const std::string value = get(d.keys[d.readOrder[k + carry]]);
      if (dependent) carry = value.size() >> 30;
      benchmark::DoNotOptimize(value);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t).count() / kBlock;
  };
  auto cacheGet = [&](const std::string& key) {
    auto got = cache.Get(key);
    return got.ok() ? std::move(got).value() : std::string();
  };
  auto mapGet = [&](const std::string& key) { return MapGet(map, key); };
  auto lockedGet = [&](const std::string& key) { return locked.Get(key); };
  std::vector<double> cacheNs, mapNs, lockedNs, overMap, overLocked;
  int round = 0;
  for (auto _ : state) {
    // A later block finds the keys warm: rotate which store goes first.
    double c = 0, m = 0, l = 0;
    for (int turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0:
          c = timeBlock(cacheGet);
          break;
        case 1:
          m = timeBlock(mapGet);
          break;
        default:
          l = timeBlock(lockedGet);
          break;
      }
    }
    ++round;
    cacheNs.push_back(c);
    mapNs.push_back(m);
    lockedNs.push_back(l);
    overMap.push_back(c / m);
    overLocked.push_back(c / l);
    start = (start + kBlock) % (kEntries - 2 * kBlock);
  }
  state.counters["cache_ns"] = Median(cacheNs);
  state.counters["map_ns"] = Median(mapNs);
  state.counters["locked_map_ns"] = Median(lockedNs);
  state.counters["cache_over_map"] = Median(overMap);
  state.counters["cache_over_locked_map"] = Median(overLocked);
}
BENCHMARK(BM_GetSideBySide)->ArgName("dependent")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
