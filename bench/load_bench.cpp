// Loading one 1,000,000-line source file (900,000 addresses, 90,000 networks, 10,000
// comments and junk lines) with LoadFileInMem into a fresh source cache, against
// `wc -l` of the same file timed in the same run: the time ratio, and resident bytes
// per stored entry (RSS from /proc/self/statm before and after the first load).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "engine/engine.h"
#include "platform/settings.h"
#include "sources/loader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The file lives in a temporary directory removed at exit.
class SourceFile {
 public:
  SourceFile() {
    std::string tmpl = (fs::temp_directory_path() / "dzloadbench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    path_ = dir_ + "/7";
    Write();
  }
  ~SourceFile() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  void Write() const {
    std::mt19937 rng(42);
    std::ofstream out(path_, std::ios::binary);
    auto octet = [&] { return rng() % 256; };
    for (int i = 0; i < 1'000'000; ++i) {
      const int kind = i % 100;
      if (kind < 90) {  // addresses, some with a trailing remark
        out << fmt::format("{}.{}.{}.{}", 1 + rng() % 223, octet(), octet(), octet())
            << (kind % 10 == 0 ? "\t# seen 2024-01-01\n" : "\n");
      } else if (kind < 99) {
        out << fmt::format("{}.{}.{}.0/24\n", 1 + rng() % 223, octet(), octet());
      } else {
        out << (i % 200 == 99 ? "# list header comment\n" : "bad-host.example.com\n");
      }
    }
  }
  std::string dir_;
  std::string path_;
};

long ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best of five runs of `wc -l`, the output read to the end.
double WcSeconds(const std::string& path) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("wc -l " + path).c_str(), "r"), pclose);
    if (!pipe) return 0;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe.get())) {
    }
    pipe.reset();
    best = std::min(best, Seconds(Clock::now() - start));
  }
  return best;
}

void BM_LoadSourceFile(benchmark::State& state) {
  static const SourceFile file;
  const double wc = WcSeconds(file.path());
  dz::settings::Store store({});
  auto made = dz::engine::Engine::Create(store);
  if (!made) {
    state.SkipWithError(made.error().text.c_str());
    return;
  }
  dz::engine::Engine& engine = **made;
  double best = 1e9;
  long rssDelta = -1;
  size_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    engine.ResetCaches();
    const long before = ResidentBytes();
    state.ResumeTiming();
    auto start = Clock::now();
    dz::sources::FileLoad r = dz::sources::LoadFileInMem(engine, file.path(), true);
    best = std::min(best, Seconds(Clock::now() - start));
    state.PauseTiming();
    if (!r.status) state.SkipWithError(r.status.error().text.c_str());
    if (rssDelta < 0) rssDelta = ResidentBytes() - before;
    entries = engine.sources().Len();
    state.ResumeTiming();
  }
  state.counters["load_ms"] = best * 1e3;
  state.counters["wc_ms"] = wc * 1e3;
  state.counters["ratio_vs_wc"] = wc > 0 ? best / wc : 0;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["rss_bytes_per_entry"] = entries ? static_cast<double>(rssDelta) / entries : 0;
}
BENCHMARK(BM_LoadSourceFile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
