// Compact records: a varint byte stream behind a reference count, and the word pool.
#include "engine/compact_record.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace dz::engine {

// Header and stream in one allocation; the stream follows the header.
class CompactRecord {
 public:
  static CompactRecord* Allocate(size_t streamBytes) {
    void* raw = ::operator new(sizeof(CompactRecord) + streamBytes);
    return new (raw) CompactRecord(static_cast<uint32_t>(streamBytes));
  }
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    this->~CompactRecord();
    ::operator delete(this);
  }
  uint8_t* stream() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* stream() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  uint32_t size() const { return size_; }

 private:
  explicit CompactRecord(uint32_t size) : size_(size) {}
  std::atomic<uint32_t> refs_{1};
  uint32_t size_;
};

namespace {

// The stream: the text fields, then the numbers, then the flag. A text is a varint tag:
// 0 the empty text (for IPStr: the key), odd a written-out text of tag/2 bytes that
// follow, even a pool id of tag/2. Numbers are zigzag varints: small and zero values,
// the common case, take one byte; Unix times five.
template <class Sink>
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      sink_.Put(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    sink_.Put(static_cast<uint8_t>(v));
  }
  void Number(int64_t n) { Varint((static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63)); }
  void Text(std::string_view text, uint32_t id) {
    if (id != WordPool::kNone) return Varint(uint64_t{id} << 1);
    Varint(uint64_t{text.size()} << 1 | 1);
    for (char c : text) sink_.Put(static_cast<uint8_t>(c));
  }

 private:
  Sink& sink_;
};

struct CountingSink {
  size_t bytes = 0;
  void Put(uint8_t) { ++bytes; }
};

struct BufferSink {
  uint8_t* out;
  void Put(uint8_t b) { *out++ = b; }
};

// The record's texts in stream order, IPStr first.
constexpr size_t kTexts = 12;
// Const or not, as the record is.
template <class Record>
auto Texts(Record& r) {
  return std::array{&r.IPStr,        &r.DNSResults, &r.RBLServer,     &r.RBLResults,
                    &r.CachesResult, &r.GeoIPCode,  &r.GeoIPRule,     &r.GeoIPLog,
                    &r.GeoIPCountry, &r.Hostname,   &r.Hit.CacheType, &r.Hit.Category};
}
static_assert(decltype(Texts(std::declval<AddressRecord&>()))().size() == kTexts);
constexpr size_t kIpStr = 0;
constexpr size_t kHostname = 9;

template <class Sink>
void Write(Sink& sink, const AddressRecord& r, std::string_view key,
           const std::array<uint32_t, kTexts>& ids) {
  Writer<Sink> w(sink);
  const auto texts = Texts(r);
  if (r.IPStr == key) {
    w.Varint(0);
  } else {
    w.Text(r.IPStr, WordPool::kNone);
  }
  for (size_t i = 1; i < kTexts; ++i) {
    if (texts[i]->empty()) {
      w.Varint(0);
    } else {
      w.Text(*texts[i], ids[i]);
    }
  }
  for (int64_t n : {r.Hit.FileID, r.DstPort, r.SavedTime, r.TempTime, r.RemediationTime}) w.Number(n);
  for (int64_t n : r.BackendRemediationTime) w.Number(n);
  w.Varint(r.RemediatedInWindow ? 1 : 0);
}

class Reader {
 public:
  Reader(const WordPool& pool, const uint8_t* in) : pool_(pool), in_(in) {}
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = *in_++;
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  int64_t Number() {
    const uint64_t z = Varint();
    return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
  }
  // A text, or nothing for tag 0 (the caller knows what that stands for).
  bool Text(std::string& out) {
    const uint64_t tag = Varint();
    if (tag == 0) return false;
    if ((tag & 1) == 0) {
      out = pool_.Text(static_cast<uint32_t>(tag >> 1));
      return true;
    }
    out.assign(reinterpret_cast<const char*>(in_), tag >> 1);
    in_ += tag >> 1;
    return true;
  }

 private:
  const WordPool& pool_;
  const uint8_t* in_;
};

}  // namespace

CompactRecordRef::CompactRecordRef(const CompactRecordRef& other) : record_(other.record_) {
  if (record_ != nullptr) record_->Ref();
}

CompactRecordRef::CompactRecordRef(CompactRecordRef&& other) noexcept
    : record_(std::exchange(other.record_, nullptr)) {}

CompactRecordRef& CompactRecordRef::operator=(CompactRecordRef other) noexcept {
  std::swap(record_, other.record_);
  return *this;
}

CompactRecordRef::~CompactRecordRef() {
  if (record_ != nullptr) record_->Unref();
}

size_t CompactRecordRef::AllocatedBytes() const {
  return record_ == nullptr ? 0 : sizeof(CompactRecord) + record_->size();
}

CompactRecordRef EncodeRecord(WordPool& pool, const AddressRecord& record, std::string_view key,
                              bool addWords) {
  std::array<uint32_t, kTexts> ids{};
  const auto texts = Texts(record);
  for (size_t i = 1; i < kTexts; ++i) {
    // Nearly every host name is unique: pooling them would only fill the pool.
    const bool add = addWords && i != kHostname;
    ids[i] = add ? pool.FindOrAdd(*texts[i]) : pool.Find(*texts[i]);
  }
  CountingSink counter;
  Write(counter, record, key, ids);
  CompactRecord* stored = CompactRecord::Allocate(counter.bytes);
  BufferSink out{stored->stream()};
  Write(out, record, key, ids);
  return CompactRecordRef(stored);
}

AddressRecord DecodeRecord(const WordPool& pool, const CompactRecordRef& stored, std::string_view key) {
  AddressRecord r;
  Reader in(pool, stored.record_->stream());
  const auto texts = Texts(r);
  if (!in.Text(r.IPStr)) r.IPStr = key;
  for (size_t i = kIpStr + 1; i < kTexts; ++i) in.Text(*texts[i]);
  for (int64_t* n : {&r.Hit.FileID, &r.DstPort, &r.SavedTime, &r.TempTime, &r.RemediationTime}) {
    *n = in.Number();
  }
  for (int64_t& n : r.BackendRemediationTime) n = in.Number();
  r.RemediatedInWindow = in.Varint() != 0;
  return r;
}

}  // namespace dz::engine
