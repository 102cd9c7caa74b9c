// Cost of one main-log record (a detection line with members) written as a JSON line to
// a file, against the same bytes written with one plain write(2): the logger's own share.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace {

class LogRoot {
 public:
  LogRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dzbench.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    setenv("DIZIDODUROZAVA_ROOT", dir_.c_str(), 1);
    std::filesystem::create_directories(dir_ + "/var/log");
    dz::log::OpenLogs(dz::settings::Config{});
  }
  ~LogRoot() { std::filesystem::remove_all(dir_); }

 private:
  std::string dir_;
};

void BM_MainLogDetectionLine(benchmark::State& state) {
  LogRoot root;
  for (auto _ : state) {
    dz::log::Main(dz::log::Level::Info)
        .Str("src", "203.0.113.7")
        .Int("dstport", 443)
        .Str("category", "Source")
        .Msg("BAD address detected");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MainLogDetectionLine);

void BM_PlainWriteSameBytes(benchmark::State& state) {
  LogRoot root;
  int fd = open(dz::paths::MainLog().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  const std::string line =
      "{\"level\":\"info\",\"src\":\"203.0.113.7\",\"dstport\":443,\"category\":\"Source\","
      "\"time\":1692000000,\"message\":\"BAD address detected\"}\n";
  for (auto _ : state) benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainWriteSameBytes);

void BM_DisabledDebugLine(benchmark::State& state) {
  for (auto _ : state) dz::log::Debug().Str("src", "203.0.113.7").Msgf("checking {}", 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledDebugLine);

}  // namespace
