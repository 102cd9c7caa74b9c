#include "remediation/decision.h"

#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/runflags.h"
#include "engine/counters.h"
#include "engine/debugtrace.h"
#include "engine/hotcache.h"
#include "engine/pipeline.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/syslog_client.h"
#include "remediation/dispatcher.h"
#include "sources/loader.h"

namespace dz::remediation {
namespace {

constexpr int kScanLineNumber = 114;
constexpr size_t kMinPruneSize = 4096;

int64_t Now() { return clock::Now(); }

// Address -> Unix time it was last let through. Entries older than the window answer
// like absent ones, so they are dropped whenever the map has doubled since the last
// sweep: memory follows the addresses seen within the window, at amortised O(1).
class RepeatBuffer {
 public:
  bool Skip(std::string_view address, int64_t now, int64_t window, int64_t& last) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(address);
    if (it == seen_.end()) {
      last = 0;
      seen_.emplace(std::string(address), now);
      if (seen_.size() >= nextSweep_) Sweep(now, window);
      return false;
    }
    last = it->second;
    if (last != 0 && now - last < window) return true;
    it->second = now;
    return false;
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
    nextSweep_ = kMinPruneSize;
  }

 private:
  void Sweep(int64_t now, int64_t window) {
    std::erase_if(seen_, [&](const auto& entry) { return now - entry.second >= window; });
    nextSweep_ = std::max(kMinPruneSize, seen_.size() * 2);
  }

  // Lookups by string_view without building a std::string key.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, int64_t, KeyHash, std::equal_to<>> seen_;
  size_t nextSweep_ = kMinPruneSize;
};

RepeatBuffer& Buffer() {
  static RepeatBuffer buffer;
  return buffer;
}

std::string SourceText(const engine::MemoryStruct& record) {
  if (record.MemoryCache.FileID > 0) {
    return fmt::format("Personal Source id: {}", record.MemoryCache.FileID);
  }
  return fmt::format("Source Engine {} Cache type {}", record.MemoryCache.Category,
                     record.MemoryCache.CacheType);
}

void ReportBad(int64_t port, std::string_view destination, const engine::MemoryStruct& record,
               std::string_view detectionLine) {
  counters::badAddresses.fetch_add(1, std::memory_order_relaxed);
  if (settings::Current()->DizidoDUrozavaSyslogKernel == 1 && !detectionLine.empty()) {
    log::WriteToSyslog(detectionLine);
  }
  log::Main(log::Level::Info)
      .Msgf("Detected bad IP [{}]:{} ({}) Destination {} {}", record.IPStr, port, record.Hostname,
            destination, SourceText(record));
  remediation::SetRemediation(true, "", "", record);
}

}  // namespace

bool BeginDecision(const engine::MemoryStruct& record) {
  if (!sources::DataLoaded()) {
    engine::TraceLine(record.IPStr, "inloop/CheckDecision: Data is not loaded in memory");
    return false;
  }
  counters::scannedAddresses.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool FinishDecision(int64_t port, std::string_view destination, std::string_view address,
                    engine::MemoryStruct checked, std::string_view detectionLine) {
  engine::MemoryStruct decided = engine::SetInHotCacheKey(address, std::move(checked));
  engine::TraceLine(decided.IPStr, "inloop/CheckDecision: mem.CachesResult={}", decided.CachesResult);
  if (decided.CachesResult == engine::words::kBad) {
    ReportBad(port, destination, decided, detectionLine);
    return true;
  }
  engine::TraceLine(decided.IPStr, "Scan[{}]: {} Port {} == {}", kScanLineNumber, decided.IPStr, port,
                    decided.CachesResult);
  if (run::Trace()) {
    log::Debug().Msgf("Scan[{}]: {} Port {} == {}", kScanLineNumber, decided.IPStr, port,
                      decided.CachesResult);
  }
  return false;
}

bool CheckDecision(int64_t port, std::string_view destination, engine::MemoryStruct record,
                   std::string_view detectionLine) {
  if (!BeginDecision(record)) return true;
  const std::string address = record.IPStr;
  return FinishDecision(port, destination, address, engine::CheckIPFromCaches(port, std::move(record)),
                        detectionLine);
}

bool SkipInLoop(const engine::MemoryStruct& record) { return SkipInLoop(record.IPStr); }

bool SkipInLoop(std::string_view address) {
  if (address.size() < 4) {
    log::Warn().Msgf("SkipInLoop({},{}) IP sended is corrupted!", address, address.size());
    return false;
  }
  const int64_t now = Now();
  const int64_t window = settings::Current()->DizidoDUrozavaMaxBufferTTL;
  int64_t last = 0;
  if (!Buffer().Skip(address, now, window, last)) return false;
  if (run::Trace()) {
    log::Trace().Msgf("{} Tampon: {} Current:{} Seconds:{} ? {} ", address, last, now, now - last, window);
  }
  return true;
}

size_t RepeatBufferSize() { return Buffer().Size(); }

void ResetRepeatBufferForTesting() { Buffer().Clear(); }

}  // namespace dz::remediation
