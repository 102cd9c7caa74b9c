// The IP whitelist table: address or network text -> "GOOD", filled by the loader and
// read by the check pipeline. The engine holds one; one mutex guards it, held only for
// a single map access; every member function is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dz::engine {

class WhitelistTable {
 public:
  // Replaces the map by an empty one. The old entries are set aside until the next
  // Replace or DropPrevious, so a load that cannot read its sources can put them back.
  void Replace();
  // Puts back the entries the last Replace set aside; an entry set since keeps its value.
  // Returns how many came back.
  size_t RestorePrevious();
  // Releases the entries the last Replace set aside: the load that followed read its sources.
  void DropPrevious();
  void Set(std::string_view key, std::string_view value);
  // The stored value, or "" when absent.
  std::string Get(std::string_view key) const;
  // True when the key holds a non-empty value: only that presence matters.
  bool Contains(std::string_view key) const;
  // True when one of the keys holds a non-empty value; one lock for all of them.
  bool ContainsAny(std::span<const std::string_view> keys) const;
  size_t Size() const;
  // False when no key holds a "/": most hosts whitelist single addresses only, and the
  // network questions of an address can then be skipped.
  bool HoldsNetworks() const { return networks_.load(std::memory_order_relaxed) > 0; }
  // A copy of every entry, sorted by key.
  std::map<std::string, std::string> Snapshot() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Map = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

  mutable std::mutex mu_;
  Map map_;
  Map previous_;                     // what the last Replace took away
  std::atomic<size_t> networks_{0};  // keys holding a "/"; changed under mu_
};

// Whitelisted domains by row id, longest domain first; filled from the local database.
using WhiteDomainTable = std::map<int64_t, std::string>;

}  // namespace dz::engine
