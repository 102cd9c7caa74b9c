// FortiGate lines per second through the real match, hot-cache read, repeat buffer and
// decision, with every address's verdict already in the hot cache (the steady state of a
// busy firewall); denied lines, which stop after the match, give the match's share. Then
// the hand matcher against the regular expression it replaced, line by line, and whole
// datagrams through the receiver's read loop on a loopback UDP socket.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "app/reload.h"
#include "app/runtime.h"
#include "engine/engine.h"
#include "intake/fortigate_matcher.h"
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
    auto made = app::Runtime::Create({});  // inline: decided on the calling thread
    if (!made) std::abort();
    runtime = std::move(*made);
    engine = &runtime->engine();
    dz::app::LoadSettings(*runtime);
    runtime->settings().Update([](settings::Config& c) {
      c.DizidoDUrozavaFortigateEnable = 1;
      c.DizidoDUrozavaMaxBufferTTL = -1;
    });
    if (!log::OpenLogs(*runtime->settings().Current())) std::abort();
    engine->resolvers.store(std::make_shared<const engine::ResolverList>());
    engine->zones.store(std::make_shared<const engine::RBLZoneTable>());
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
    if (!sources::LoadDataInCache(*engine, runtime->downloads(), runtime->ipset()).ok() ||
        !engine->data.Loaded()) {
      std::abort();
    }
    for (const auto* lines : {&listed, &unlisted}) {
      for (const std::string& line : *lines) intake::ParseFortiGateSyslog(runtime->detection(), line);
    }
  }
  ~Fixture() { std::filesystem::remove_all(root); }
  std::string root;
  std::unique_ptr<app::Runtime> runtime;
  engine::Engine* engine = nullptr;
  std::vector<std::string> listed, unlisted, denied;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void Run(benchmark::State& state, const std::vector<std::string>& lines) {
  size_t i = 0;
  for (auto _ : state) {
    if (!intake::ParseFortiGateSyslog(Shared().runtime->detection(), lines[i++ % kAddresses]))
      state.SkipWithError("line not handled");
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

// The pattern the hand matcher stands in for, as the receiver compiled it.
const RE2& FortiGatePattern() {
  static const RE2 pattern(dz::intake::kFortiGatePattern, [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }());
  return pattern;
}

// Lines that match, and lines the receiver also sees that do not (a KATA event, the
// native key=value form, garbage), for the cost of a miss.
const std::vector<std::string>& Misses() {
  static const std::vector<std::string> lines = {
      "<134>Mar 14 09:30:01 kata CEF:0|AO Kaspersky Lab|Kaspersky Anti Targeted Attack "
      "Platform|5.1|file_mail|"
      "x|7|sourceServiceName=203.0.113.77",
      "<189>date=2024-03-14 time=09:26:57 devname=\"FGT-EDGE-01\" devid=\"FGT60F0000000001\" "
      "type=\"traffic\" "
      "srcip=203.0.113.46 srcport=51545 dstip=192.0.2.20 dstport=443 action=\"close\"",
      Line("203.0.113.5", "accept").substr(0, 300),
  };
  return lines;
}

void BM_MatchHand(benchmark::State& state, const std::vector<std::string>& lines) {
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(intake::MatchFortiGate(lines[i++ % lines.size()]));
  state.SetItemsProcessed(state.iterations());
}

void BM_MatchRe2(benchmark::State& state, const std::vector<std::string>& lines) {
  size_t i = 0;
  re2::StringPiece g[5];
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    benchmark::DoNotOptimize(RE2::PartialMatch(line, FortiGatePattern(), &g[0], &g[1], &g[2], &g[3], &g[4]));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_MatchHand, line, Shared().unlisted);
BENCHMARK_CAPTURE(BM_MatchRe2, line, Shared().unlisted);
BENCHMARK_CAPTURE(BM_MatchHand, miss, Misses());
BENCHMARK_CAPTURE(BM_MatchRe2, miss, Misses());

// White-space runs and "src=" keys without the rest: the hand matcher's worst shape.
const std::vector<std::string>& Hostile() {
  static const std::vector<std::string> lines = [] {
    std::string a = "<1>M 1 1 ", b = "<1>M 1 1 h ";
    while (a.size() < 1000) a += "1 1 src=";
    b += std::string(900, ' ') + "src=a dst=b dpt=1 act=";
    return std::vector<std::string>{a + " dst=b dpt=2 act=", b};
  }();
  return lines;
}
BENCHMARK_CAPTURE(BM_MatchHand, hostile, Hostile());
BENCHMARK_CAPTURE(BM_MatchRe2, hostile, Hostile());

// Datagrams per second through HandleSyslogMessages: each iteration queues a batch on a
// fresh loopback UDP socket (not timed), shuts it down and lets the loop drain it. The
// mix is that of the load run: matching FortiGate lines of cached addresses, denied
// lines, KATA events and garbage.
void BM_SyslogDatagrams(benchmark::State& state) {
  constexpr int kQueued = 512;
  Fixture& f = Shared();
  std::vector<std::string> mix;
  for (int i = 0; i < kQueued; ++i) {
    switch (i % 4) {
      case 0:
        mix.push_back(f.unlisted[i % kAddresses]);
        break;
      case 1:
        mix.push_back(f.denied[i % kAddresses]);
        break;
      case 2:
        mix.push_back(Misses()[0]);
        break;
      default:
        mix.push_back(Misses()[1]);
        break;
    }
  }
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto _ : state) {
    state.PauseTiming();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int bytes = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    for (const std::string& d : mix) {
      ::sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ::shutdown(fd, SHUT_RD);
    const int64_t before = f.engine->counters.syslogMessages;
    state.ResumeTiming();
    intake::HandleSyslogMessages(f.runtime->detection(), fd);
    state.PauseTiming();
    if (f.engine->counters.syslogMessages - before != kQueued)
      state.SkipWithError("datagrams lost on loopback");
    ::close(fd);
    state.ResumeTiming();
  }
  ::close(sender);
  state.SetItemsProcessed(state.iterations() * kQueued);
}
BENCHMARK(BM_SyslogDatagrams);

}  // namespace
