// REST requests per second under wrk on loopback (2 threads, 50 connections): "/scan/<ip>"
// for addresses whose verdict is already in the hot cache, sent with the key header, and
// the status route "/" in the same run. wrk's own report goes to standard error; the
// counters carry requests per second, errors and latency percentiles (microseconds).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/reload.h"
#include "app/runtime.h"
#include "detect/decision.h"
#include "engine/engine.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "restapi/http_server.h"
#include "restapi/router.h"
#include "sources/loader.h"
#include "sources/localdb.h"

namespace {

using namespace dz;

constexpr int kAddresses = 4096;
constexpr char kKey[] = "bench-key";
constexpr char kWrkDuration[] = "10s";

// A private root with logs to /dev/null, a loaded list naming half of the scanned
// addresses, every scanned address decided once, and the service on its own thread.
struct Service {
  Service() {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "dzrestbench.XXXXXX").string();
    root = mkdtemp(tmpl.data());
    setenv("DIZIDODUROZAVA_ROOT", root.c_str(), 1);
    for (const std::string& log : {paths::MainLog(), paths::ServiceLog()}) {
      fs::create_directories(fs::path(log).parent_path());
      fs::create_symlink("/dev/null", log);
    }
    // No resolver: the scanned addresses are decided once, before the measurement.
    fs::create_directories(fs::path(paths::ResolvConfDefault()).parent_path());
    std::ofstream(paths::ResolvConfDefault()) << "nameserver 127.53.0.254\n";
    fs::create_directories(paths::SettingsDir());
    std::ofstream(paths::SettingFile("DizidoDUrozavaHTTPApi")) << kKey;
    fs::create_directories(paths::SourcesDir());
    if (!sources::CreateDB().ok()) std::abort();
    auto made = app::Runtime::Create({});  // inline: decided on the calling thread
    if (!made) std::abort();
    runtime = std::move(*made);
    engine::Engine* engine = &runtime->engine();
    dz::app::LoadSettings(*runtime);
    if (!log::OpenLogs(*runtime->settings().Current())) std::abort();
    engine->resolvers.store(std::make_shared<const engine::ResolverList>());
    engine->zones.store(std::make_shared<const engine::RBLZoneTable>());
    std::ofstream list(paths::SourcesDir() + "/7");
    for (int i = 0; i < kAddresses / 2; ++i) list << fmt::format("198.51.{}.{}\n", i / 256, i % 256);
    list.close();
    if (!sources::LoadDataInCache(*engine, runtime->downloads(), runtime->ipset()).ok() ||
        !engine->data.Loaded()) {
      std::abort();
    }
    for (int i = 0; i < kAddresses; ++i) {
      const std::string address = Address(i);
      runtime->detection().decider().CheckDecision(22, address, engine->hot.Get(address));
    }
    port = static_cast<int>(runtime->settings().Current()->DizidoDUrozavaHTTPPort);
    rest = std::make_unique<restapi::RestService>(
        restapi::Collaborators{*engine, runtime->detection(), runtime->enforcement(),
                               [rt = runtime.get()] { dz::app::Reload(*rt); }});
    thread = std::thread([this] { rest->Serve(); });
    while (!rest->Serving()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    WriteScript();
  }
  ~Service() {
    rest->Stop();
    thread.join();
    std::filesystem::remove_all(root);
  }
  // The first half is listed, the second is not.
  static std::string Address(int i) {
    const int n = i % (kAddresses / 2);
    return fmt::format("{}.{}.{}", i < kAddresses / 2 ? "198.51" : "203.0", n / 256, n % 256);
  }
  // Each wrk thread walks the scanned addresses in turn.
  void WriteScript() {
    script = root + "/scan.lua";
    std::ofstream lua(script);
    lua << "wrk.headers[\"X-Auth-Token\"] = \"" << kKey << "\"\n"
        << "local n = 0\n"
        << "request = function()\n"
        << "  n = n + 1\n"
        << "  local i = n % " << kAddresses << "\n"
        << "  local half = " << kAddresses / 2 << "\n"
        << "  local prefix = i < half and \"198.51.\" or \"203.0.\"\n"
        << "  local k = i % half\n"
        << "  return wrk.format(\"GET\", \"/scan/\" .. prefix .. math.floor(k / 256) .. \".\" .. (k % 256))\n"
        << "end\n";
  }

  std::string root;
  std::unique_ptr<app::Runtime> runtime;
  std::unique_ptr<restapi::RestService> rest;
  std::string script;
  int port = 0;
  std::thread thread;
};

Service& Shared() {
  static Service service;
  return service;
}

double Number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return 0;
  return std::stod(m[1]);
}

// A wrk latency like "812.00us", "1.25ms" or "2.10s" in microseconds.
double Micros(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(\s+([0-9.]+)(us|ms|s)\b)"))) return 0;
  const double value = std::stod(m[1]);
  return m[2] == "us" ? value : m[2] == "ms" ? value * 1e3 : value * 1e6;
}

std::string RunWrk(const std::string& arguments) {
  const std::string command =
      "wrk -t2 -c50 -d" + std::string(kWrkDuration) + " --latency " + arguments + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

void Report(benchmark::State& state, const std::string& out) {
  std::cerr << out;
  state.counters["req_per_s"] = Number(out, R"(Requests/sec:\s+([0-9.]+))");
  state.counters["non_2xx"] = Number(out, R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  state.counters["socket_errors"] = Number(out, R"(connect ([0-9]+))") + Number(out, R"(read ([0-9]+))") +
                                    Number(out, R"(write ([0-9]+))") + Number(out, R"(timeout ([0-9]+))");
  state.counters["p50_us"] = Micros(out, " 50%");
  state.counters["p90_us"] = Micros(out, " 90%");
  state.counters["p99_us"] = Micros(out, " 99%");
}

void BM_RestScanHotCache(benchmark::State& state) {
  Service& service = Shared();
  std::string out;
  for (auto _ : state) {
    out = RunWrk(fmt::format("-s {} http://127.0.0.1:{}", service.script, service.port));
  }
  Report(state, out);
}
BENCHMARK(BM_RestScanHotCache)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RestStatus(benchmark::State& state) {
  Service& service = Shared();
  std::string out;
  for (auto _ : state) {
    out = RunWrk(fmt::format("-H 'X-Auth-Token: {}' http://127.0.0.1:{}/", kKey, service.port));
  }
  Report(state, out);
}
BENCHMARK(BM_RestStatus)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The server's ceiling on this machine in the same run: the same HTTP server and limits,
// answering every request with a fixed body of the scan answer's size, without routing,
// authentication or any engine work.
void BM_RestLibraryBaseline(benchmark::State& state) {
  const std::string body(900, 'x');
  restapi::HttpServer server(restapi::DefaultServerLimits(),
                             [&body](const restapi::HttpRequest&, restapi::HttpResponse& response) {
                               response.setContent(body, "application/json;charset=UTF-8");
                             });
  if (!server.Start("127.0.0.1", 0)) std::abort();
  std::string out;
  for (auto _ : state) out = RunWrk(fmt::format("http://127.0.0.1:{}/", server.port()));
  server.Stop();
  Report(state, out);
}
BENCHMARK(BM_RestLibraryBaseline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
