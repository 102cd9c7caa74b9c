// Hot cache: address text -> immutable record, one mutex, emptied whole at its bound.
#include "engine/hotcache.h"

#include "base/clock.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/settings.h"

namespace dz::engine {
namespace {

using RecordPtr = std::shared_ptr<const MemoryStruct>;

// Lookups by string_view without building a std::string key.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using Map = std::unordered_map<std::string, RecordPtr, KeyHash, std::equal_to<>>;

struct HotCache {
  std::mutex mu;
  Map map;
};

HotCache& Hot() {
  static HotCache hot;
  return hot;
}

int64_t Now() { return clock::Now(); }

// Before the first settings load the snapshot holds zeros: use the documented defaults.
int64_t LifeSeconds() {
  const int64_t minutes = settings::Current()->DizidoDUrozavaMaxBufferLife;
  return (minutes == 0 ? 15 : minutes) * 60;
}

int64_t RecordBound() {
  const int64_t bound = settings::Current()->DizidoDUrozavaMaxBufferRecords;
  return bound == 0 ? 1000000 : bound;
}

RecordPtr Lookup(std::string_view key) {
  HotCache& hot = Hot();
  std::lock_guard lock(hot.mu);
  auto it = hot.map.find(key);
  return it == hot.map.end() ? nullptr : it->second;
}

// Replaces an expired record by an empty one holding only the address and the time.
// When another thread stored or dropped the entry since it was read, that change stands:
// this read then counts as having happened just before it.
MemoryStruct Renew(std::string_view key, const RecordPtr& seen, int64_t now) {
  auto renewed = std::make_shared<MemoryStruct>();
  renewed->IPStr = std::string(key);
  renewed->SavedTime = now;
  RecordPtr displaced;  // released after the lock
  {
    HotCache& hot = Hot();
    std::lock_guard lock(hot.mu);
    auto it = hot.map.find(key);
    if (it != hot.map.end() && it->second == seen) {
      displaced = std::exchange(it->second, renewed);
    }
  }
  return *renewed;
}

}  // namespace

MemoryStruct GetInHotcache(std::string_view key) {
  const int64_t now = Now();
  const int64_t life = LifeSeconds();
  RecordPtr stored = Lookup(key);
  if (!stored) {
    MemoryStruct fresh;
    fresh.IPStr = std::string(key);
    fresh.TempTime = now;
    return fresh;
  }
  // An expired record is replaced whole: no need to copy it first.
  if (stored->SavedTime != 0 && now - stored->SavedTime > life) return Renew(key, stored, now);
  MemoryStruct record = *stored;
  record.IPStr = std::string(key);
  if (record.TempTime == 0) record.TempTime = now;
  if (record.SavedTime == 0) record.SavedTime = now;
  return record;
}

MemoryStruct SetInHotCacheKey(std::string_view key, MemoryStruct record) {
  const int64_t bound = RecordBound();
  record.IPStr = std::string(key);
  record.SavedTime = Now();
  auto stored = std::make_shared<const MemoryStruct>(record);
  // Whatever leaves the map is destroyed after the lock is released.
  Map dropped;
  RecordPtr displaced;
  {
    HotCache& hot = Hot();
    std::lock_guard lock(hot.mu);
    if (static_cast<int64_t>(hot.map.size()) > bound) dropped.swap(hot.map);
    auto it = hot.map.find(key);
    if (it == hot.map.end()) {
      hot.map.emplace(std::string(key), std::move(stored));
    } else {
      displaced = std::exchange(it->second, std::move(stored));
    }
  }
  return record;
}

MemoryStruct UpdateInHotCache(std::string_view key, const std::function<void(MemoryStruct&)>& change) {
  const int64_t now = Now();
  const int64_t bound = RecordBound();
  Map dropped;
  RecordPtr displaced;
  MemoryStruct record;
  {
    HotCache& hot = Hot();
    std::lock_guard lock(hot.mu);
    if (static_cast<int64_t>(hot.map.size()) > bound) dropped.swap(hot.map);
    auto it = hot.map.find(key);
    if (it != hot.map.end()) {
      record = *it->second;
    } else {
      record.TempTime = now;
    }
    record.IPStr = std::string(key);
    change(record);
    record.SavedTime = now;
    auto stored = std::make_shared<const MemoryStruct>(record);
    if (it == hot.map.end()) {
      hot.map.emplace(std::string(key), std::move(stored));
    } else {
      displaced = std::exchange(it->second, std::move(stored));
    }
  }
  return record;
}

int64_t MemorycacheSize() {
  HotCache& hot = Hot();
  std::lock_guard lock(hot.mu);
  return static_cast<int64_t>(hot.map.size()) * 8;
}

void ResetHotCache() {
  Map dropped;
  HotCache& hot = Hot();
  std::lock_guard lock(hot.mu);
  dropped.swap(hot.map);
}

std::vector<MemoryStruct> HotCacheSnapshot() {
  std::vector<RecordPtr> pointers;
  {
    HotCache& hot = Hot();
    std::lock_guard lock(hot.mu);
    pointers.reserve(hot.map.size());
    for (const auto& entry : hot.map) pointers.push_back(entry.second);
  }
  std::vector<MemoryStruct> records;
  records.reserve(pointers.size());
  for (const RecordPtr& p : pointers) records.push_back(*p);
  return records;
}

}  // namespace dz::engine
