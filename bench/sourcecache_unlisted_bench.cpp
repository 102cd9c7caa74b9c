// The source-cache step of the check for an address nothing lists, as the pipeline does
// it (the address and its eleven network keys asked of the presence filter at once, then
// a lookup for each key the filter lets through), with 100,000 and with 5,000,000 keys
// stored. Run side by side: the large cache should cost little more than the small one.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/ipaddr.h"
#include "engine/sourcecache.h"

namespace {

using dz::engine::SourceCache;

// Loader-shaped keys: three addresses for every /24 network, all below 128.0.0.0, each
// key once (multiplying by an odd number is a bijection modulo a power of two).
std::unique_ptr<SourceCache> Filled(size_t keys) {
  auto cache = std::move(SourceCache::Create({}).value());
  std::vector<std::string> owned;
  std::vector<std::string_view> batch;
  for (size_t i = 0; i < keys; ++i) {
    if (i % 4 == 3) {
      const uint32_t y = static_cast<uint32_t>(i / 4 * 2654435761u) & 0x7fffff;
      owned.push_back(fmt::format("{}.{}.{}.0/24", y >> 16, (y >> 8) & 255, y & 255));
    } else {
      const uint32_t x = static_cast<uint32_t>(i * 2654435761u) & 0x7fffffff;
      owned.push_back(fmt::format("{}.{}.{}.{}", x >> 24, (x >> 16) & 255, (x >> 8) & 255, x & 255));
    }
    if (owned.size() == 65536 || i + 1 == keys) {
      batch.assign(owned.begin(), owned.end());
      if (cache->AppendMany(batch, "|7|Source").failed != 0) std::abort();
      owned.clear();
    }
  }
  return cache;
}

// The address and its network keys, as the pipeline asks for them.
struct Keys {
  std::array<std::array<char, 64>, 12> storage;
  std::array<std::string_view, 12> views;
  size_t n = 0;
  explicit Keys(std::string_view address) {
    views[n++] = address;
    dz::ForEachNetworkKey(address, [&](int, std::string_view key) {
      std::copy(key.begin(), key.end(), storage[n].begin());
      views[n] = std::string_view(storage[n].data(), key.size());
      return ++n == views.size();
    });
  }
};

void BM_SourceCacheUnlistedCheck(benchmark::State& state) {
  const size_t stored = static_cast<size_t>(state.range(0));
  const std::unique_ptr<SourceCache> cache = Filled(stored);
  uint64_t i = 0, lookups = 0;
  char address[32];
  for (auto _ : state) {
    // Addresses 200.0.0.0 to 203.255.255.255 in a scattered order: none is stored.
    const uint32_t x = static_cast<uint32_t>(++i * 2654435761u) >> 6;
    const auto end =
        fmt::format_to(address, "{}.{}.{}.{}", 200 + (x >> 24), (x >> 16) & 255, (x >> 8) & 255, x & 255);
    const Keys keys(std::string_view(address, static_cast<size_t>(end - address)));
    uint64_t maybe = cache->MayContain(std::span(keys.views.data(), keys.n));
    while (maybe != 0) {
      const int k = __builtin_ctzll(maybe);
      maybe &= maybe - 1;
      ++lookups;
      if (cache->Get(keys.views[k]).ok()) state.SkipWithError("an unlisted key was found");
    }
  }
  state.counters["lookups_per_check"] = double(lookups) / double(state.iterations());
  state.counters["stored_keys"] = double(cache->Len());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SourceCacheUnlistedCheck)->ArgName("keys")->Arg(100'000)->Arg(5'000'000);

}  // namespace
