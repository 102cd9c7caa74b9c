// The in-process cost of one REST answer, without the network: the common answer (which
// sums the source cache's shards) and its JSON text.
#include <benchmark/benchmark.h>

#include "engine/engine.h"
#include "platform/settings.h"
#include "restapi/response.h"

namespace {

using namespace dz;

void BM_RestPrepareResponse(benchmark::State& state) {
  settings::Store store({});
  auto made = engine::Engine::Create(store);
  if (!made) {
    state.SkipWithError(made.error().text.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(restapi::prepareResponse(**made));
}
BENCHMARK(BM_RestPrepareResponse);

void BM_RestJsonText(benchmark::State& state) {
  restapi::HTTPOut out;
  out.Content.MemoryRecord.IPStr = "198.51.100.7";
  out.Content.MemoryRecord.CachesResult = "BAD";
  for (auto _ : state) benchmark::DoNotOptimize(restapi::rest_jsonToBytes(out));
}
BENCHMARK(BM_RestJsonText);

}  // namespace
