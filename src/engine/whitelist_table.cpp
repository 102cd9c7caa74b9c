// IP whitelist table: one map, one mutex.
#include "engine/whitelist_table.h"

#include "base/snapshot.h"

#include <utility>

namespace dz::engine {

void WhitelistTable::Replace() {
  Map dropped;
  std::lock_guard lock(mu_);
  dropped.swap(previous_);
  previous_.swap(map_);
  networks_.store(0, std::memory_order_relaxed);
}

size_t WhitelistTable::RestorePrevious() {
  Map restored;
  {
    std::lock_guard lock(mu_);
    restored.swap(previous_);
  }
  // Entry by entry through Set, so the network count stays right; the lock is not held
  // across the loop, and readers meanwhile see a table that only grows.
  size_t count = 0;
  for (auto& [key, value] : restored) {
    const bool network = key.find('/') != std::string::npos;
    std::lock_guard lock(mu_);
    if (map_.emplace(key, std::move(value)).second) {
      ++count;
      if (network) networks_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return count;
}

void WhitelistTable::DropPrevious() {
  Map dropped;
  std::lock_guard lock(mu_);
  dropped.swap(previous_);
}

void WhitelistTable::Set(std::string_view key, std::string_view value) {
  // Both copies are built before locking, so their allocations don't hold up readers.
  std::string k(key);
  std::string v(value);
  const bool network = key.find('/') != std::string_view::npos;
  std::lock_guard lock(mu_);
  if (map_.insert_or_assign(std::move(k), std::move(v)).second && network) {
    networks_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::string WhitelistTable::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  return it == map_.end() ? std::string() : it->second;
}

bool WhitelistTable::Contains(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  // A key stored with an empty value answers false here, though Size still counts it.
  return it != map_.end() && !it->second.empty();
}

bool WhitelistTable::ContainsAny(std::span<const std::string_view> keys) const {
  std::lock_guard lock(mu_);
  for (std::string_view key : keys) {
    auto it = map_.find(key);
    if (it != map_.end() && !it->second.empty()) return true;
  }
  return false;
}

size_t WhitelistTable::Size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

std::map<std::string, std::string> WhitelistTable::Snapshot() const {
  std::lock_guard lock(mu_);
  // The sorted copy is built under the lock, so other callers wait longer as the table grows.
  return {map_.begin(), map_.end()};
}

}  // namespace dz::engine
