// The packet path replayed from a savefile of 1,000,000 TCP/UDP packets from 10,000 sources
// that are all decided already (hot cache filled, repeat buffer stamped), against the bare
// libpcap read of the same file, side by side in each iteration. Reports the ratio. The
// argument is the run of consecutive packets from one source: 1 visits the sources in turn
// (no locality at all), 16 gives each source short bursts as real traffic does; each with
// the IPv6 switch off and on, side by side (the packets are IPv4).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "engine/engine.h"
#include "intake/pcap_scan.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sources/loader.h"
#include "sources/localdb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPackets = 1'000'000;
constexpr int kSources = 10'000;

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

uint32_t Source(int i) { return 0xc6120000u + static_cast<uint32_t>(i); }  // 198.18.0.0/15

// Ethernet, IPv4 and a TCP or UDP header from the source to 192.0.2.10.
std::vector<uint8_t> Frame(int i, int burst) {
  const bool tcp = i % 2 == 0;
  const size_t transport = tcp ? 20 : 8;
  std::vector<uint8_t> f(14 + 20 + transport, 0);
  Put16(f, 12, 0x0800);
  f[14] = 0x45;
  Put16(f, 16, static_cast<uint32_t>(20 + transport));
  Put16(f, 18, static_cast<uint32_t>(i));
  f[22] = 64;
  f[23] = tcp ? 6 : 17;
  uint32_t src = Source(i / burst % kSources);
  Put16(f, 26, src >> 16);
  Put16(f, 28, src);
  Put16(f, 30, 0xc000);  // 192.0.2.10
  Put16(f, 32, 0x020a);
  Put16(f, 34, static_cast<uint32_t>(1024 + i % 50000));
  Put16(f, 36, tcp ? 443 : 53);
  if (tcp) f[46] = 0x50;
  if (!tcp) Put16(f, 38, 8);
  return f;
}

std::string WriteSavefile(const std::string& path, int burst) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65536);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) std::abort();
  for (int i = 0; i < kPackets; ++i) {
    std::vector<uint8_t> frame = Frame(i, burst);
    pcap_pkthdr header{};
    header.ts.tv_sec = 1700000000 + i / 1000;
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return path;
}

// The replay through the real per-packet path.
void FullPath(dz::detect::Detection& detection, const std::string& file) {
  auto capture = dz::intake::Capture::OpenOffline(file);
  if (!capture || !dz::intake::ScanPackets(detection, *capture, "eth0")) std::abort();
}

// Every packet read, nothing decoded.
size_t BareRead(const std::string& file) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(file.c_str(), error);
  if (p == nullptr) std::abort();
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  size_t bytes = 0;
  while (pcap_next_ex(p, &header, &data) == 1) bytes += header->caplen + data[0];
  pcap_close(p);
  return bytes;
}

// A private root with data loaded, every source's verdict in the hot cache and, after
// one warm-up replay, its stamp in the repeat buffer for the whole run.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dzbench.XXXXXX").string();
    root = mkdtemp(tmpl.data());
    setenv("DIZIDODUROZAVA_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/etc");
    std::filesystem::create_directories(root + "/var/log");
    std::filesystem::create_directories(root + "/home/brimta/sniffer/sources");
    std::ofstream(root + "/etc/resolv.conf") << "nameserver 127.53.0.254\n";
    std::ofstream(root + "/home/brimta/sniffer/sources/1") << "203.0.113.9\n";
    if (!dz::sources::CreateDB().ok()) std::abort();
    auto made = dz::app::Runtime::Create({});  // inline: decided on the calling thread
    if (!made) std::abort();
    runtime = std::move(*made);
    engine = &runtime->engine();
    auto cfg = std::make_shared<dz::settings::Config>();
    cfg->DizidoDUrozavaMaxBufferTTL = 24 * 3600;
    runtime->settings().Replace(cfg);
    dz::log::OpenLogs(*runtime->settings().Current());
    if (!dz::sources::LoadDataInCache(*engine, runtime->downloads(), runtime->ipset()).ok() ||
        !engine->data.Loaded()) {
      std::abort();
    }
    for (int i = 0; i < kSources; ++i) {
      dz::engine::AddressRecord r;
      r.IPStr = std::string(dz::intake::Ipv4Text(Source(i)).view());
      r.CachesResult = "UNKNOWN";
      engine->hot.Set(r.IPStr, r);
    }
    for (int burst : {1, 16}) {
      files[burst] = WriteSavefile(root + "/replay-" + std::to_string(burst) + ".pcap", burst);
      FullPath(runtime->detection(), files[burst]);
    }
  }
  ~Fixture() { std::filesystem::remove_all(root); }
  std::string root;
  std::unique_ptr<dz::app::Runtime> runtime;
  dz::engine::Engine* engine = nullptr;
  std::map<int, std::string> files;  // by burst length
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_PacketPathAgainstBareRead(benchmark::State& state) {
  const std::string& file = Shared().files.at(static_cast<int>(state.range(0)));
  const int64_t ipv6 = state.range(1);
  const dz::engine::Counters& counters = Shared().engine->counters;
  Shared().runtime->settings().Update([ipv6](dz::settings::Config& c) { c.DizidoDUrozavaIPv6 = ipv6; });
  double bare = 0, full = 0;
  for (auto _ : state) {
    const int64_t scanned = counters.scannedAddresses;
    const int64_t packets = counters.packets;
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(BareRead(file));
    auto t1 = Clock::now();
    FullPath(Shared().runtime->detection(), file);
    auto t2 = Clock::now();
    if (counters.packets - packets != kPackets || counters.scannedAddresses != scanned) {
      state.SkipWithError("packets went past the repeat buffer or were not all read");
    }
    bare += std::chrono::duration<double>(t1 - t0).count();
    full += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double perRun = 1e9 / (static_cast<double>(state.iterations()) * kPackets);
  state.counters["bare_ns_per_packet"] = bare * perRun;
  state.counters["full_ns_per_packet"] = full * perRun;
  state.counters["full_over_bare"] = full / bare;
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_PacketPathAgainstBareRead)
    ->ArgNames({"burst", "ipv6_switch"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({16, 0})
    ->Args({16, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
