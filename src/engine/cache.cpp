// Process-wide source cache and the start of both in-memory maps.
#include "engine/cache.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/hotcache.h"
#include "platform/log.h"

namespace dz::engine {
namespace {

// Owned here for the life of the process; published through an atomic pointer so the
// packet path reads it without a lock.
std::unique_ptr<SourceCache>& Owner() {
  static std::unique_ptr<SourceCache> owner;
  return owner;
}
std::atomic<SourceCache*> g_sourceCache{nullptr};
std::mutex g_createMutex;

}  // namespace

bool initCache() {
  ResetHotCache();
  std::lock_guard lock(g_createMutex);
  if (SourceCache* existing = g_sourceCache.load()) {
    existing->Reset();
    return true;
  }
  Result<std::unique_ptr<SourceCache>> created = SourceCache::Create(SourceCache::Options{});
  if (!created) {
    log::Error().Msgf("Error initialize In-Memory cache {}", created.error().text);
    return false;
  }
  Owner() = std::move(created.value());
  g_sourceCache.store(Owner().get());
  return true;
}

SourceCache* SharedSourceCache() { return g_sourceCache.load(std::memory_order_acquire); }

}  // namespace dz::engine
