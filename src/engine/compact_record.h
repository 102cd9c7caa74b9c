// The hot cache's stored form of a reputation record: one immutable, reference-counted
// allocation holding the fields as a short byte stream. Repeating short words (verdicts,
// cache types, categories, GeoIP fields, zone names) are written as small ids of a
// process-wide word pool; other texts and every number are written out, so decoding gives
// back exactly the record that was encoded.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/record.h"

namespace dz::engine {

class CompactRecord;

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
  friend CompactRecordRef EncodeRecord(const MemoryStruct&, std::string_view, bool);
  friend MemoryStruct DecodeRecord(const CompactRecordRef&, std::string_view);
  explicit CompactRecordRef(CompactRecord* record) : record_(record) {}
  CompactRecord* record_ = nullptr;
};

// The record in its stored form; IPStr costs nothing when it equals `key`. With
// addWords false no word joins the pool (nor is its lock taken): words it does not hold
// yet are written out, which lets a caller encode while holding a lock of its own.
CompactRecordRef EncodeRecord(const MemoryStruct& record, std::string_view key, bool addWords);
// The record exactly as it was encoded with the same key.
MemoryStruct DecodeRecord(const CompactRecordRef& stored, std::string_view key);

}  // namespace dz::engine
