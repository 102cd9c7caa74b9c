// Checks per second of the whole pipeline for addresses nothing lists (twelve source-cache
// lookups, no resolvers, no zones, GeoIP off) and for addresses found by a /24 key; the
// IPv4 checks with the IPv6 switch off and on side by side, and the IPv6 checks (six
// lookups) with it on, to compare with the IPv4 ones.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/reload.h"
#include "app/runtime.h"
#include "base/ipaddr.h"
#include "engine/engine.h"
#include "engine/check.h"
#include "engine/pipeline.h"
#include "engine/rbl.h"
#include "engine/record.h"
#include "platform/settings.h"
#include "sources/localdb.h"

namespace {

using namespace dz::engine;

// One shared setup: a private root, 100,000 listed /24 networks and the address lists.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dzbench.XXXXXX").string();
    root = mkdtemp(tmpl.data());
    setenv("DIZIDODUROZAVA_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/etc");
    std::ofstream(root + "/etc/resolv.conf") << "nameserver 127.53.0.254\n";
    if (!dz::sources::CreateDB().ok()) std::abort();
    auto made = dz::app::Runtime::Create({});  // inline: decided on the calling thread
    if (!made) std::abort();
    runtime = std::move(*made);
    engine = &runtime->engine();
    dz::app::LoadSettings(*runtime);
    engine->resolvers.store(std::make_shared<const ResolverList>());
    engine->zones.store(std::make_shared<const RBLZoneTable>());
    const std::string value = CacheRecordsPack({7, "Source", ""});
    for (int i = 0; i < 100000; ++i) {
      std::string net = "100." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24";
      if (!engine->sources().Append(net, value).ok()) std::abort();
    }
    for (int i = 0; i < 100000; ++i) {
      // In the canonical form the loader stores.
      std::string net = *dz::CanonicalIPv6(fmt::format("2001:db8:{:x}:{:x}::/64", i / 256 % 256, i % 256));
      if (!engine->sources().Append(net, value).ok()) std::abort();
    }
    for (int i = 0; i < 4096; ++i) {
      unlisted.push_back("203." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".9");
      listed.push_back("100." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".9");
      unlisted6.push_back(fmt::format("2a00:{:x}:{:x}::9", i / 256, i % 256));
      listed6.push_back(fmt::format("2001:db8:{:x}:{:x}::9", i / 256, i % 256));
    }
  }
  ~Fixture() { std::filesystem::remove_all(root); }
  std::string root;
  std::unique_ptr<dz::app::Runtime> runtime;
  Engine* engine = nullptr;
  std::vector<std::string> unlisted, listed, unlisted6, listed6;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void Run(benchmark::State& state, const std::vector<std::string>& addresses, const char* expect) {
  Engine& engine = *Shared().engine;
  size_t i = 0;
  for (auto _ : state) {
    AddressRecord r;
    r.IPStr = addresses[i++ & 4095];
    AddressRecord out = CheckIPFromCaches(engine, 443, std::move(r));
    if (out.CachesResult != expect) state.SkipWithError("unexpected verdict");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void SetIPv6(int64_t on) {
  Shared().runtime->settings().Update([on](dz::settings::Config& c) { c.DizidoDUrozavaIPv6 = on; });
}

void BM_CheckUnlisted(benchmark::State& state) {
  Shared();
  SetIPv6(state.range(0));
  Run(state, Shared().unlisted, "UNKNOWN");
}
BENCHMARK(BM_CheckUnlisted)->ArgName("ipv6_switch")->Arg(0)->Arg(1);

void BM_CheckListedBy24(benchmark::State& state) {
  Shared();
  SetIPv6(state.range(0));
  Run(state, Shared().listed, "BAD");
}
BENCHMARK(BM_CheckListedBy24)->ArgName("ipv6_switch")->Arg(0)->Arg(1);

void BM_CheckUnlistedIPv6(benchmark::State& state) {
  Shared();
  SetIPv6(1);
  Run(state, Shared().unlisted6, "UNKNOWN");
}
BENCHMARK(BM_CheckUnlistedIPv6);

void BM_CheckListedBy64(benchmark::State& state) {
  Shared();
  SetIPv6(1);
  Run(state, Shared().listed6, "BAD");
}
BENCHMARK(BM_CheckListedBy64);

}  // namespace
