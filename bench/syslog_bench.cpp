// FortiGate lines per second through the real pattern match, hot-cache read, repeat buffer
// and decision, with every address's verdict already in the hot cache (the steady state
// of a busy firewall); denied lines, which stop after the match, give the pattern's share.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/reload.h"
#include "engine/cache.h"
#include "engine/counters.h"
#include "engine/hotcache.h"
#include "engine/rbl.h"
#include "intake/syslog_server.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "sources/loader.h"
#include "sources/localdb.h"

namespace {

using namespace dz;

constexpr int kAddresses = 4096;

std::string Line(std::string_view source, std::string_view action) {
  return fmt::format(
      "<189>Mar 14 09:26:54 FGT-EDGE-01 CEF:0|Fortinet|Fortigate|v7.2.5|00013|traffic:forward {1}|3|"
      "deviceExternalId=FGT60F0000000001 FTNTFGTlogid=0000000013 cat=traffic:forward FTNTFGTsubtype=forward "
      "FTNTFGTlevel=notice FTNTFGTvd=root src={0} spt=40022 deviceInboundInterface=wan1 dst=192.0.2.21 "
      "dpt=22 deviceOutboundInterface=internal externalId=88214 proto=6 act={1} FTNTFGTpolicyid=7 app=SSH",
      source, action);
}

// A private root whose logs go to /dev/null, a loaded list naming the "listed" addresses,
// a repeat window that lets every line through, and one line per address decided once.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dzbench.XXXXXX").string();
    root = mkdtemp(tmpl.data());
    setenv("DIZIDODUROZAVA_ROOT", root.c_str(), 1);
    namespace fs = std::filesystem;
    for (const std::string& log : {paths::MainLog(), paths::ServiceLog()}) {
      fs::create_directories(fs::path(log).parent_path());
      fs::create_symlink("/dev/null", log);
    }
    fs::create_directories(paths::SourcesDir());
    fs::create_directories(fs::path(paths::ResolvConfDefault()).parent_path());
    std::ofstream(paths::ResolvConfDefault()) << "nameserver 127.53.0.254\n";
    if (!sources::CreateDB().ok()) std::abort();
    dz::app::LoadSettings();
    settings::Update([](settings::Config& c) {
      c.DizidoDUrozavaFortigateEnable = 1;
      c.DizidoDUrozavaMaxBufferTTL = -1;
    });
    if (!log::OpenLogs() || !engine::initCache()) std::abort();
    engine::ReplaceResolvers({});
    engine::ReplaceRBLZones({});
    std::ofstream list(paths::SourcesDir() + "/7");
    for (int i = 0; i < kAddresses; ++i) {
      const std::string a = fmt::format("198.51.{}.{}", i / 256, i % 256);
      const std::string b = fmt::format("203.0.{}.{}", i / 256, i % 256);
      listed.push_back(Line(a, "accept"));
      unlisted.push_back(Line(b, "accept"));
      denied.push_back(Line(b, "deny"));
      list << a << "\n";
    }
    list.close();
    if (!sources::LoadDataInCache().ok() || !sources::DataLoaded()) std::abort();
    for (const auto* lines : {&listed, &unlisted}) {
      for (const std::string& line : *lines) intake::ParseFortiGateSyslog(line);
    }
  }
  ~Fixture() { std::filesystem::remove_all(root); }
  std::string root;
  std::vector<std::string> listed, unlisted, denied;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void Run(benchmark::State& state, const std::vector<std::string>& lines) {
  size_t i = 0;
  for (auto _ : state) {
    if (!intake::ParseFortiGateSyslog(lines[i++ % kAddresses])) state.SkipWithError("line not handled");
  }
  state.SetItemsProcessed(state.iterations());
}

// Unknown addresses: match, hot-cache hit, repeat buffer, decision without logging.
void BM_FortiGateLineCachedUnknown(benchmark::State& state) { Run(state, Shared().unlisted); }
BENCHMARK(BM_FortiGateLineCachedUnknown);

// Listed addresses: the same plus the detection line and the dispatcher (no backend on).
void BM_FortiGateLineCachedBad(benchmark::State& state) { Run(state, Shared().listed); }
BENCHMARK(BM_FortiGateLineCachedBad);

// Denied lines stop after the match and the counter.
void BM_FortiGateLineDenied(benchmark::State& state) { Run(state, Shared().denied); }
BENCHMARK(BM_FortiGateLineDenied);

}  // namespace
