#include "engine/engine.h"

#include "platform/log.h"

namespace dz::engine {

Result<std::unique_ptr<Engine>> Engine::Create(SourceCache::Options cache) {
  Result<std::unique_ptr<SourceCache>> created = SourceCache::Create(cache);
  if (!created) {
    log::Error().Msgf("Error initialize In-Memory cache {}", created.error().text);
    return created.error();
  }
  return std::unique_ptr<Engine>(new Engine(std::move(created.value())));
}

Engine::Engine(std::unique_ptr<SourceCache> cache) : sourceCache(std::move(cache)), metrics(*this) {}

void Engine::AdoptTables(const Engine& other) {
  resolvers.store(other.resolvers.load());
  zones.store(other.zones.load());
  whiteDomains.store(other.whiteDomains.load());
}

void Engine::ResetCaches() {
  hot.Reset();
  sourceCache->Reset();
}

}  // namespace dz::engine
