// Memory of the hot cache: bytes per entry over 1,000,000 stored records shaped like the
// packet path's (IPv4 keys, verdict words, "Unknown" or a PTR host name, a category and a
// country), counted by the allocator (mallinfo2, heap and mapped blocks) and by RSS.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "engine/hotcache.h"
#include "engine/record.h"
#include "platform/settings.h"

namespace {

using dz::engine::AddressRecord;
constexpr int kEntries = 1'000'000;

std::string Address(uint32_t i) {
  const uint32_t x = i * 2654435761u;  // spread over the address space, no repeats
  return fmt::format("{}.{}.{}.{}", 1 + (x >> 24) % 223, (x >> 16) & 255, (x >> 8) & 255, x & 255);
}

// A record as the check leaves it: mostly unlisted, some bad, a few white.
AddressRecord Realistic(uint32_t i, const std::string& ip) {
  static const char* kCountries[][2] = {{"fr", "France"},  {"us", "United States"}, {"cn", "China"},
                                        {"de", "Germany"}, {"ru", "Russia"},        {"br", "Brazil"}};
  AddressRecord r;
  r.IPStr = ip;
  const uint32_t kind = i % 20;
  r.CachesResult = kind < 15 ? "UNKNOWN" : kind < 19 ? "BAD" : "WHITE";
  r.DNSResults = kind < 15 ? "GOOD" : "NONE";
  if (kind == 16) {
    r.RBLServer = "zen.spamhaus.org";
    r.RBLResults = "127.0.0.4";
  }
  r.GeoIPCode = kCountries[i % 6][0];
  r.GeoIPCountry = kCountries[i % 6][1];
  r.GeoIPRule = "NONE";
  r.Hostname = i % 2 == 0 ? std::string("Unknown") : fmt::format("host-{}.dyn.example-isp.net", i % 100000);
  if (kind >= 15 && kind < 19) r.Hit = {int64_t(1 + i % 40), "Source", kind == 18 ? "botnet" : ""};
  r.DstPort = i % 3 == 0 ? 443 : i % 3 == 1 ? 22 : 8080;
  r.TempTime = 1'700'000'000 + i % 900;
  if (kind >= 15 && kind < 19) {
    r.RemediationTime = r.TempTime + 1;
    r.BackendRemediationTime = {r.TempTime + 1, 0, r.TempTime + 2, 0};
  }
  return r;
}

long ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

size_t HeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_HotCacheBytesPerEntry(benchmark::State& state) {
  dz::settings::Store store({});
  dz::engine::HotCache hot(store);
  for (auto _ : state) {
    hot.Reset();
    malloc_trim(0);
    const size_t heapBefore = HeapBytes();
    const long rssBefore = ResidentBytes();
    for (uint32_t i = 0; i < kEntries; ++i) {
      const std::string ip = Address(i);
      hot.Set(ip, Realistic(i, ip));
    }
    state.PauseTiming();
    state.counters["heap_bytes_per_entry"] = double(HeapBytes() - heapBefore) / kEntries;
    state.counters["rss_bytes_per_entry"] = double(ResidentBytes() - rssBefore) / kEntries;
    state.counters["entries"] = double(hot.MemorycacheSize() / 8);
    hot.Reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HotCacheBytesPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
