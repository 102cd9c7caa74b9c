// The hot cache's stored form of a reputation record: one immutable, reference-counted
// allocation holding the fields as a short byte stream. Repeating short words (verdicts,
// cache types, categories, GeoIP fields, zone names) are written as small ids of the hot
// cache's word pool; other texts and every number are written out, so decoding gives back
// exactly the record that was encoded.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/record.h"

namespace dz::engine {

class CompactRecord;

// Words seen in records, each kept once for the life of the pool under a small id.
// Lookups take no lock: an id is published into its slot only after its text is in
// place. Adding takes the pool's own lock. Long words and words past the pool's size
// are never pooled; records write them out instead.
class WordPool {
 public:
  static constexpr uint32_t kNone = 0;

  WordPool() {
    // Host names are not pooled as they come (most are unique), but the placeholder is.
    for (std::string_view w : {words::kUnknownHost, words::kBad, words::kWhite, words::kUnknown, words::kGood,
                               words::kFound, words::kNone, words::kNoCountry, words::kSource}) {
      FindOrAdd(w);
    }
  }

  uint32_t Find(std::string_view word) const {
    if (word.empty() || word.size() > kMaxWordBytes) return kNone;
    for (size_t i = Home(word);; i = (i + 1) & (kSlots - 1)) {
      const uint32_t id = slots_[i].load(std::memory_order_acquire);
      if (id == kNone || texts_[id] == word) return id;
    }
  }

  uint32_t FindOrAdd(std::string_view word) {
    if (const uint32_t id = Find(word); id != kNone || word.empty() || word.size() > kMaxWordBytes) return id;
    std::lock_guard lock(mu_);
    if (count_ == kMaxWords) return kNone;
    size_t i = Home(word);
    for (;; i = (i + 1) & (kSlots - 1)) {
      const uint32_t id = slots_[i].load(std::memory_order_relaxed);
      if (id == kNone) break;
      if (texts_[id] == word) return id;  // added meanwhile
    }
    owned_.push_back(std::make_unique<char[]>(word.size()));
    std::memcpy(owned_.back().get(), word.data(), word.size());
    const uint32_t id = count_++;
    texts_[id] = std::string_view(owned_.back().get(), word.size());
    slots_[i].store(id, std::memory_order_release);
    return id;
  }

  // Only for ids taken from a record: their text was in place before the id was handed out.
  std::string_view Text(uint32_t id) const { return texts_[id]; }

 private:
  static constexpr size_t kMaxWordBytes = 64;
  static constexpr uint32_t kMaxWords = 4096;
  static constexpr size_t kSlots = 2 * kMaxWords;  // never more than half full

  static size_t Home(std::string_view word) { return std::hash<std::string_view>{}(word) & (kSlots - 1); }

  std::array<std::atomic<uint32_t>, kSlots> slots_{};
  std::array<std::string_view, kMaxWords> texts_{};
  std::mutex mu_;
  uint32_t count_ = 1;  // id 0 is kNone
  std::vector<std::unique_ptr<char[]>> owned_;
};

// Shared ownership of one stored record. Copying only bumps a counter, so the hot cache
// takes a reference under its lock and decodes after releasing it.
class CompactRecordRef {
 public:
  CompactRecordRef() = default;
  CompactRecordRef(const CompactRecordRef& other);
  CompactRecordRef(CompactRecordRef&& other) noexcept;
  CompactRecordRef& operator=(CompactRecordRef other) noexcept;
  ~CompactRecordRef();

  explicit operator bool() const { return record_ != nullptr; }
  // The same stored record, not merely equal contents.
  bool operator==(const CompactRecordRef& other) const { return record_ == other.record_; }
  // Bytes of the allocation, header included.
  size_t AllocatedBytes() const;

 private:
  friend CompactRecordRef EncodeRecord(WordPool&, const AddressRecord&, std::string_view, bool);
  friend AddressRecord DecodeRecord(const WordPool&, const CompactRecordRef&, std::string_view);
  explicit CompactRecordRef(CompactRecord* record) : record_(record) {}
  CompactRecord* record_ = nullptr;
};

// The record in its stored form; IPStr costs nothing when it equals `key`. With
// addWords false no word joins the pool (nor is its lock taken): words it does not hold
// yet are written out, which lets a caller encode while holding a lock of its own.
CompactRecordRef EncodeRecord(WordPool& pool, const AddressRecord& record, std::string_view key,
                              bool addWords);
// The record exactly as it was encoded with the same key.
AddressRecord DecodeRecord(const WordPool& pool, const CompactRecordRef& stored, std::string_view key);

}  // namespace dz::engine
