// The source cache: address and network texts mapped to cache values ("Category|FileID|
// CacheType", possibly several run together), written by the loaders and read by the check
// pipeline. Owns every stored byte: entries live inside per-shard ring buffers, not as
// one heap object each, so millions of short entries cost little more than their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dz::engine {

// Why it is built this way:
//  - Sharded: a key's hash picks one of the shards and only that shard's mutex is taken,
//    so the loader appending and the packet path reading rarely meet.
//  - One ring buffer per shard: an entry is [header | key | value] bytes written at the
//    ring's tail; a small open-addressing index maps the key's hash to the entry's offset.
//    Keys are stored with the entry and compared byte for byte, so colliding hashes are
//    told apart.
//  - Memory grows with use: a shard reserves address space for its limit but uses a small
//    start and doubles (in place while nothing needs compacting; pages become resident
//    only when written), compacting away dead entries, up to the shard limit. A full
//    shard at its limit drops its oldest entries, as a ring does.
//  - Entries older than the life window are dropped only while writing (from the oldest
//    end of the ring); nothing runs in the background and reads never expire anything.
//  - A presence filter (one 64-bit word per key, three bits set in it) answers most
//    lookups of absent keys without the shard lock or the index: the packet path asks
//    for a dozen keys per address and nearly all of them are absent. Bits are only set
//    until Reset, so the filter never denies a stored key; dropped keys only cost a
//    normal lookup. It is sized from the keys stored: when they crowd it, the appending
//    thread rebuilds it at a larger size from the stored keys (one shard lock at a
//    time) while appends set their bits in both sizes, so a small list costs little
//    memory and a large one keeps few false answers.
//
// Locking: every public function is safe to call from any thread at the same time. Each
// takes at most one shard lock at a time and releases it before returning; no callback
// runs under a lock. The totals are kept in atomics that each shard updates under its
// lock: a reader sees every operation whole, though not one picture of all shards.
class SourceCache {
 public:
  using HashFn = uint64_t (*)(std::string_view key);
  using ClockFn = int64_t (*)();  // Unix seconds

  struct Options {
    size_t shards = 512;  // a power of two
    int64_t lifeWindowSeconds = 86400;
    size_t initialShardBytes = 16 * 1024;
    size_t maxShardBytes = 4 * 1024 * 1024;  // 2048 MB over 512 shards; at most 4 MB
    // Presence filter: its first size in words (a power of two; 0: none), and the size
    // it grows to at most (a power of two up to 2^27) as more keys are stored.
    size_t filterWords = size_t{1} << 14;
    size_t maxFilterWords = size_t{1} << 24;
    HashFn hash = nullptr;    // nullptr: DefaultHash
    ClockFn clock = nullptr;  // nullptr: the system clock
  };

  // Allocates every shard at its initial size. Fails on bad options or when memory for
  // the shards cannot be mapped.
  static Result<std::unique_ptr<SourceCache>> Create(const Options& options);
  ~SourceCache();
  SourceCache(const SourceCache&) = delete;
  SourceCache& operator=(const SourceCache&) = delete;

  // Puts bytes directly behind the stored bytes of the key (no separator), or creates the
  // key; the entry then counts as written now. First drops the shard's entries older than
  // the life window. Fails, leaving the key as it was, for a key longer than 255 bytes,
  // when the whole entry cannot fit in one shard at its limit, or when the shard cannot
  // grow. Locks the key's shard; when the keys have outgrown the presence filter, then
  // rebuilds it larger, taking each shard's lock in turn.
  Status Append(std::string_view key, std::string_view bytes);
  // Outcome of AppendMany: how many keys were stored, how many failed and the first error.
  struct BatchResult {
    size_t stored = 0;
    size_t failed = 0;
    Error firstError;
    void Count(const Status& s);
  };
  // Append of the same bytes to each key, in order for any one key. Locks each shard
  // once for all of its keys, so a loader pays one lock and warm caches per shard; the
  // filter grows afterwards as in Append.
  BatchResult AppendMany(std::span<const std::string_view> keys, std::string_view bytes);
  // A copy of the key's bytes, or the error "Entry not found". Locks the key's shard.
  Result<std::string> Get(std::string_view key) const;
  // Bit i set when keys[i] may be stored; a clear bit means Get would not find it. Takes
  // no lock and asks the filter for every key at once, so their memory reads overlap.
  // At most kMaxProbeKeys keys.
  static constexpr size_t kMaxProbeKeys = 64;
  uint64_t MayContain(std::span<const std::string_view> keys) const;
  // Empties every shard and shrinks it back to its initial size, one shard at a time.
  void Reset();

  size_t ShardCount() const { return shardCount_; }
  // Bytes of shard i's buffer, and its number of entries. Locks shard i.
  size_t Capacity(size_t shard) const;
  size_t Len(size_t shard) const;
  // Totals of every shard, kept by the shards as they change; no lock taken.
  size_t Capacity() const;
  size_t Len() const;

  // The hash used when Options::hash is nullptr: fast, 8 bytes a step, well mixed.
  static uint64_t DefaultHash(std::string_view key);

 private:
  struct Shard;
  struct Totals;
  class PresenceFilter;
  explicit SourceCache(const Options& options);
  Shard& ShardOf(uint64_t hash) const;
  // Rebuilds the presence filter larger when the stored keys crowd it. No lock held.
  void GrowFilterIfCrowded();

  Options options_;
  size_t shardCount_;
  std::unique_ptr<Shard[]> shards_;
  std::unique_ptr<Totals> totals_;
  std::unique_ptr<PresenceFilter> filter_;
};

}  // namespace dz::engine
