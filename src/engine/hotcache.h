// The hot cache: the latest reputation record of every address seen recently, so an
// address is checked once and not at every packet. One lock guards the map and is held
// only for a map access: stored records are immutable and shared by pointer, and the
// caller's own copy is built after the lock is released. Every member is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/record.h"

namespace dz::settings {
class Store;
}

namespace dz::engine {

class HotCache {
 public:
  // Bounds and record life come from the settings in force at each call.
  explicit HotCache(const settings::Store& settings);
  ~HotCache();
  HotCache(const HotCache&) = delete;
  HotCache& operator=(const HotCache&) = delete;

  // The record of an address: a new one (IPStr and TempTime set) when absent; a renewed
  // empty one (stored in place) when older than DizidoDUrozavaMaxBufferLife minutes.
  AddressRecord Get(std::string_view key);
  // Stores the record under the key (IPStr and SavedTime set) and returns it; first empties
  // the whole map when it holds more than DizidoDUrozavaMaxBufferRecords entries, or more
  // bytes than 256 per such entry (1 MiB at least). Each text field of a stored record is
  // cut to 255 bytes: the longest host name fits, and outside text cannot grow it further.
  AddressRecord Set(std::string_view key, AddressRecord record);
  // Applies the change to a copy of the stored record of the key (a new record, as Get
  // makes it, when absent), stores the result (SavedTime set) and returns it, all under
  // the map's lock: writers that each own some fields of a record (the enforcement
  // workers, one remediation stamp each) never lose another writer's change.
  AddressRecord Update(std::string_view key, const std::function<void(AddressRecord&)>& change);
  // Entries times 8.
  int64_t MemorycacheSize() const;
  // Bytes the hot cache holds: its records, tables and text keys.
  int64_t Bytes() const;
  // Replaces the map by an empty one (reload).
  void Reset();
  // A copy of every stored record, in no set order (REST dump).
  std::vector<AddressRecord> Records() const;

  struct State;

 private:
  const settings::Store& settings_;
  std::unique_ptr<State> state_;
};

}  // namespace dz::engine
