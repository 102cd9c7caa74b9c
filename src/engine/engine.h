// The engine: the reputation data in memory and what the checks count, owned by the
// runtime and handed to every unit that reads or fills it, with the settings store the
// runtime owns beside it. Members are used directly;
// each is thread-safe on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "base/snapshot.h"
#include "base/tasks.h"
#include "engine/debugtrace.h"
#include "engine/hotcache.h"
#include "engine/metrics.h"
#include "engine/rbl.h"
#include "engine/sourcecache.h"
#include "engine/whitelist_table.h"
#include "platform/settings.h"

namespace dz::engine {

// Shown by the statistics and reports. Relaxed increments; readers need no ordering with
// other state.
struct Counters {
  std::atomic<int64_t> packets{0};
  std::atomic<int64_t> syslogMessages{0};
  std::atomic<int64_t> fortigateMessages{0};
  std::atomic<int64_t> badAddresses{0};
  std::atomic<int64_t> dnsRequests{0};
  std::atomic<int64_t> scannedAddresses{0};
  std::atomic<int64_t> loadedRecords{0};
  std::atomic<int64_t> skippedLines{0};
  std::atomic<int64_t> feedRecords{0};
  // Addresses the check stage's full queue turned away.
  std::atomic<int64_t> shedAddresses{0};
  // Remediations an enforcement point's full queue turned away.
  std::atomic<int64_t> enforcementDropped{0};
};

// Whether the data in memory may be decided against. Nothing is decided before the first
// full load has gone through a non-empty sources directory, nor during a full load.
class DataState {
 public:
  bool Loaded() const { return loaded_.load(std::memory_order_acquire); }
  // Changes whenever the data is about to be replaced: a check that began under one
  // generation and ends under another looked at data that may have been half gone.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // Before the caches are emptied for a reload or a full load.
  void BeginReload() {
    loaded_.store(false, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  void MarkLoaded() { loaded_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> loaded_{false};
  std::atomic<uint64_t> generation_{0};
};

// Limits of the DNS questions the settings do not give.
struct DnsLimits {
  // A reverse-name (PTR) question, at each resolver.
  std::chrono::milliseconds reverse{2000};
};

struct Engine {
  // Fails ("Error initialize In-Memory cache <error>" logged) when the source cache
  // cannot be mapped.
  static Result<std::unique_ptr<Engine>> Create(settings::Store& settings, SourceCache::Options cache = {},
                                                DnsLimits dns = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Empties both in-memory maps (reload); references handed out stay valid.
  void ResetCaches();
  // Takes the tables another engine of the same run built from the settings: the
  // resolvers, the blocklist zones and the whitelisted domains.
  void AdoptTables(const Engine& other);

  settings::Store& settings;
  const DnsLimits dns;
  std::unique_ptr<SourceCache> sourceCache;  // never null
  HotCache hot{settings};
  WhitelistTable whitelist;
  Snapshot<WhiteDomainTable> whiteDomains{std::make_shared<const WhiteDomainTable>()};
  Snapshot<ResolverList> resolvers{std::make_shared<const ResolverList>()};
  Snapshot<RBLZoneTable> zones{std::make_shared<const RBLZoneTable>()};
  DebugTrace trace;
  Counters counters;
  DataState data;
  metrics::Process metrics;  // its readers look at the members above
  // Jobs the data starts in the background (a feed update a load launches); last, so
  // they are joined before anything they use goes.
  Tasks jobs;

  SourceCache& sources() const { return *sourceCache; }

 private:
  Engine(settings::Store& store, std::unique_ptr<SourceCache> cache, DnsLimits dnsLimits);
};

}  // namespace dz::engine
