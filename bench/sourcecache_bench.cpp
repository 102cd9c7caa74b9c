// Source cache against a plain std::unordered_map<std::string, std::string> holding the
// same 1,000,000 mask-walk keys: nanoseconds per append and per get, and resident bytes
// per entry (RSS from /proc/self/statm before and after filling).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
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
        case 0: d.keys.push_back(fmt::format("10.{}.{}.{}", a, b, c)); break;
        case 1: d.keys.push_back(fmt::format("{}.{}.{}.0/24", 20 + a, b, c)); break;
        default: d.keys.push_back(fmt::format("{}.{}.{}.0/16", 100 + a, b, c)); break;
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
  FillRun<std::unique_ptr<PlainMap>>(state, [] { return std::make_unique<PlainMap>(); }, FillMap);
}
BENCHMARK(BM_UnorderedMapFill)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SourceCacheGet(benchmark::State& state) {
  const Data& d = TheData();
  static const std::unique_ptr<SourceCache> cache = [&] {
    auto c = NewCache();
    FillCache(*c, d);
    return c;
  }();
  size_t i = 0;
  for (auto _ : state) {
    auto got = cache->Get(d.keys[d.readOrder[i]]);
    benchmark::DoNotOptimize(got);
    if (++i == kEntries) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SourceCacheGet);

void BM_UnorderedMapGet(benchmark::State& state) {
  const Data& d = TheData();
  static const std::unique_ptr<PlainMap> map = [&] {
    auto m = std::make_unique<PlainMap>();
    FillMap(*m, d);
    return m;
  }();
  size_t i = 0;
  for (auto _ : state) {
    auto it = map->find(d.keys[d.readOrder[i]]);
    std::string got = it == map->end() ? std::string() : it->second;
    benchmark::DoNotOptimize(got);
    if (++i == kEntries) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapGet);

}  // namespace
