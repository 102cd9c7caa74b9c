#include "engine/engine.h"

#include "platform/log.h"

namespace dz::engine {

Result<std::unique_ptr<Engine>> Engine::Create(settings::Store& settings, SourceCache::Options cache,
                                               DnsLimits dns) {
  Result<std::unique_ptr<SourceCache>> created = SourceCache::Create(cache);
  if (!created) {
    log::Error().Msgf("Error initialize In-Memory cache {}", created.error().text);
    return created.error();
  }
  return std::unique_ptr<Engine>(new Engine(settings, std::move(created.value()), dns));
}

Engine::Engine(settings::Store& store, std::unique_ptr<SourceCache> cache, DnsLimits dnsLimits)
    : settings(store), dns(dnsLimits), sourceCache(std::move(cache)), metrics(*this) {}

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
