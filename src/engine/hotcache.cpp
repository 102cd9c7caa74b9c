// Hot cache: address -> compact immutable record, one mutex, emptied whole at either bound.
// IPv4 addresses, nearly every key, are kept as numbers in an open-addressing table;
// any other key text in a plain map beside it.
#include "engine/hotcache.h"

#include "base/clock.h"

#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/ipaddr.h"
#include "engine/compact_record.h"
#include "platform/settings.h"

namespace dz::engine {
namespace {

// The number of an IPv4 address written as four decimal parts without leading zeros:
// only that form comes back byte for byte from the number. Other keys stay texts.
std::optional<uint32_t> CanonicalIpv4(std::string_view key) {
  uint32_t address = 0;
  const char* p = key.data();
  const char* const end = p + key.size();
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    unsigned value = 0;
    const auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || value > 255 || next - p > 3 || (next - p > 1 && *p == '0')) return std::nullopt;
    address = address << 8 | value;
    p = next;
  }
  if (p != end) return std::nullopt;
  return address;
}

// IPv4 number -> record, linear probing. Entries are only added or replaced; the whole
// table is dropped at once, so there are no deletions to handle.
class AddressTable {
 public:
  size_t size() const { return size_; }
  size_t Capacity() const { return slots_ ? mask_ + 1 : 0; }
  size_t SlotBytes() const { return Capacity() * sizeof(Slot); }

  const CompactRecordRef* Find(uint32_t key) const {
    if (size_ == 0) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.record) return nullptr;
      if (s.key == key) return &s.record;
    }
  }

  // The record stored under the key, empty when absent; the caller fills it.
  CompactRecordRef& Entry(uint32_t key) {
    if ((size_ + 1) * 4 > Capacity() * 3) Grow();
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.record && s.key != key) continue;
      if (!s.record) {
        s.key = key;
        ++size_;
      }
      return s.record;
    }
  }

  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (size_t i = 0; i < Capacity(); ++i) {
      if (slots_[i].record) visit(slots_[i].key, slots_[i].record);
    }
  }

 private:
  struct Slot {
    uint32_t key = 0;
    CompactRecordRef record;  // empty: a free slot
  };
  static constexpr int kInitialBits = 6;

  size_t Home(uint32_t key) const {
    return static_cast<size_t>((key * 0x9e3779b97f4a7c15ULL) >> (64 - bits_));
  }

  void Grow() {
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const size_t oldCapacity = old ? mask_ + 1 : 0;
    bits_ = old ? bits_ + 1 : kInitialBits;
    mask_ = (size_t{1} << bits_) - 1;
    slots_ = std::make_unique<Slot[]>(mask_ + 1);
    for (size_t i = 0; i < oldCapacity; ++i) {
      if (!old[i].record) continue;
      size_t j = Home(old[i].key);
      while (slots_[j].record) j = (j + 1) & mask_;
      slots_[j] = std::move(old[i]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  int bits_ = 0;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// Lookups by string_view without building a std::string key.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using TextMap = std::unordered_map<std::string, CompactRecordRef, KeyHash, std::equal_to<>>;

struct Tables {
  AddressTable addresses;
  TextMap texts;
  size_t recordBytes = 0;  // allocations of the stored records
  size_t textKeyBytes = 0;

  size_t size() const { return addresses.size() + texts.size(); }
};

}  // namespace

struct HotCache::State {
  std::mutex mu;
  Tables tables;
  WordPool words;  // its own lock: never taken under mu
};

namespace {

// A key as given and, for an IPv4 address, its number.
struct Key {
  explicit Key(std::string_view key) : text(key), address(CanonicalIpv4(key)) {}
  std::string_view text;
  std::optional<uint32_t> address;
};

const CompactRecordRef* FindLocked(const Tables& t, const Key& key) {
  if (key.address) return t.addresses.Find(*key.address);
  auto it = t.texts.find(key.text);
  return it == t.texts.end() ? nullptr : &it->second;
}

CompactRecordRef& EntryLocked(Tables& t, const Key& key) {
  if (key.address) return t.addresses.Entry(*key.address);
  auto it = t.texts.find(key.text);
  if (it == t.texts.end()) {
    it = t.texts.emplace(std::string(key.text), CompactRecordRef()).first;
    t.textKeyBytes += key.text.size();
  }
  return it->second;
}

// Puts `record` under the key; `record` then holds the displaced one (or nothing), to be
// released by the caller after the lock.
void StoreLocked(Tables& t, const Key& key, CompactRecordRef& record) {
  CompactRecordRef& slot = EntryLocked(t, key);
  t.recordBytes += record.AllocatedBytes();
  if (slot) t.recordBytes -= slot.AllocatedBytes();
  std::swap(slot, record);
}

size_t BytesLocked(const Tables& t) {
  // A text entry's node is counted as its key, its record handle and two pointers.
  const size_t textNodes =
      t.texts.size() * (sizeof(std::string) + sizeof(CompactRecordRef) + 2 * sizeof(void*)) +
      t.texts.bucket_count() * sizeof(void*);
  return t.recordBytes + t.addresses.SlotBytes() + t.textKeyBytes + textNodes;
}

// The two bounds of the hot cache: entries, and the bytes they take.
struct Bounds {
  int64_t records;
  int64_t bytes;
};

// Empties the tables into `dropped` when they hold more than either bound.
void FlushAtBoundLocked(Tables& t, const Bounds& bounds, Tables& dropped) {
  if (static_cast<int64_t>(t.size()) > bounds.records ||
      static_cast<int64_t>(BytesLocked(t)) > bounds.bytes) {
    std::swap(dropped, t);
  }
}

// A stored text field holds at most this many bytes: the longest DNS name fits, and outside
// text (a syslog event type, a reverse name) cannot grow a record beyond a few of them.
constexpr size_t kMaxFieldBytes = 255;

void BoundText(std::string& text) {
  if (text.size() <= kMaxFieldBytes) return;
  size_t cut = kMaxFieldBytes;
  // Never inside a UTF-8 sequence: the REST dump writes records as JSON.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

void BoundTexts(AddressRecord& r) {
  for (std::string* text :
       {&r.DNSResults, &r.RBLServer, &r.RBLResults, &r.CachesResult, &r.GeoIPCode, &r.GeoIPRule, &r.GeoIPLog,
        &r.GeoIPCountry, &r.Hostname, &r.Hit.CacheType, &r.Hit.Category}) {
    BoundText(*text);
  }
}

int64_t Now() { return clock::Now(); }

// Before the first settings load the snapshot holds zeros: use the documented defaults.
int64_t LifeSeconds(const settings::Store& settings) {
  const int64_t minutes = settings.Current()->DizidoDUrozavaMaxBufferLife;
  return (minutes == 0 ? 15 : minutes) * 60;
}

// Bytes budgeted per entry of the record bound: twice and more what a record with a host
// name and a verdict takes, so the entry bound is the one met in normal traffic.
constexpr int64_t kBytesPerEntry = 256;
// The byte bound never goes below this: a small record bound still leaves room for the
// address table's first slots.
constexpr int64_t kMinByteBound = int64_t{1} << 20;

Bounds CurrentBounds(const settings::Store& settings) {
  int64_t records = settings.Current()->DizidoDUrozavaMaxBufferRecords;
  if (records == 0) records = 1000000;
  const int64_t bytes = records > kMinByteBound / kBytesPerEntry ? records * kBytesPerEntry : kMinByteBound;
  return {records, bytes};
}

CompactRecordRef Lookup(HotCache::State& hot, const Key& key) {
  std::lock_guard lock(hot.mu);
  const CompactRecordRef* found = FindLocked(hot.tables, key);
  return found ? *found : CompactRecordRef();
}

// Replaces an expired record by an empty one holding only the address and the time.
// When another thread stored or dropped the entry since it was read, that change stands:
// this read then counts as having happened just before it.
AddressRecord Renew(HotCache::State& hot, const Key& key, const CompactRecordRef& seen, int64_t now) {
  AddressRecord renewed;
  renewed.IPStr = std::string(key.text);
  renewed.SavedTime = now;
  CompactRecordRef stored = EncodeRecord(hot.words, renewed, key.text, true);
  {
    std::lock_guard lock(hot.mu);
    const CompactRecordRef* found = FindLocked(hot.tables, key);
    // The displaced record is released after the lock, with `stored`.
    if (found != nullptr && *found == seen) StoreLocked(hot.tables, key, stored);
  }
  return renewed;
}

}  // namespace

HotCache::HotCache(const settings::Store& settings)
    : settings_(settings), state_(std::make_unique<State>()) {}
HotCache::~HotCache() = default;

AddressRecord HotCache::Get(std::string_view key) {
  State& hot = *state_;
  const int64_t now = Now();
  const int64_t life = LifeSeconds(settings_);
  const Key k(key);
  CompactRecordRef stored = Lookup(hot, k);
  if (!stored) {
    AddressRecord fresh;
    fresh.IPStr = std::string(key);
    fresh.TempTime = now;
    return fresh;
  }
  AddressRecord record = DecodeRecord(hot.words, stored, key);
  if (record.SavedTime != 0 && now - record.SavedTime > life) return Renew(hot, k, stored, now);
  record.IPStr = std::string(key);
  if (record.TempTime == 0) record.TempTime = now;
  if (record.SavedTime == 0) record.SavedTime = now;
  return record;
}

AddressRecord HotCache::Set(std::string_view key, AddressRecord record) {
  State& hot = *state_;
  const Bounds bounds = CurrentBounds(settings_);
  const Key k(key);
  BoundTexts(record);
  record.IPStr = std::string(key);
  record.SavedTime = Now();
  CompactRecordRef stored = EncodeRecord(hot.words, record, key, true);
  // Whatever leaves the tables is destroyed after the lock is released.
  Tables dropped;
  {
    std::lock_guard lock(hot.mu);
    FlushAtBoundLocked(hot.tables, bounds, dropped);
    StoreLocked(hot.tables, k, stored);
  }
  return record;
}

AddressRecord HotCache::Update(std::string_view key, const std::function<void(AddressRecord&)>& change) {
  State& hot = *state_;
  const int64_t now = Now();
  const Bounds bounds = CurrentBounds(settings_);
  const Key k(key);
  Tables dropped;
  CompactRecordRef stored;
  AddressRecord record;
  {
    std::lock_guard lock(hot.mu);
    FlushAtBoundLocked(hot.tables, bounds, dropped);
    if (const CompactRecordRef* found = FindLocked(hot.tables, k)) {
      record = DecodeRecord(hot.words, *found, key);
    } else {
      record.TempTime = now;
    }
    record.IPStr = std::string(key);
    change(record);
    BoundTexts(record);
    record.SavedTime = now;
    // No new pool words here: the pool's lock is never taken under this one.
    stored = EncodeRecord(hot.words, record, key, false);
    StoreLocked(hot.tables, k, stored);
  }
  return record;
}

int64_t HotCache::MemorycacheSize() const {
  State& hot = *state_;
  std::lock_guard lock(hot.mu);
  return static_cast<int64_t>(hot.tables.size()) * 8;
}

int64_t HotCache::Bytes() const {
  State& hot = *state_;
  std::lock_guard lock(hot.mu);
  return static_cast<int64_t>(BytesLocked(hot.tables));
}

void HotCache::Reset() {
  Tables dropped;
  State& hot = *state_;
  std::lock_guard lock(hot.mu);
  std::swap(dropped, hot.tables);
}

std::vector<AddressRecord> HotCache::Records() const {
  State& hot = *state_;
  std::vector<std::pair<uint32_t, CompactRecordRef>> addresses;
  std::vector<std::pair<std::string, CompactRecordRef>> texts;
  {
    std::lock_guard lock(hot.mu);
    addresses.reserve(hot.tables.addresses.size());
    hot.tables.addresses.ForEach(
        [&](uint32_t a, const CompactRecordRef& r) { addresses.emplace_back(a, r); });
    texts.assign(hot.tables.texts.begin(), hot.tables.texts.end());
  }
  std::vector<AddressRecord> records;
  records.reserve(addresses.size() + texts.size());
  for (const auto& [address, r] : addresses) records.push_back(DecodeRecord(hot.words, r, intToIP(address)));
  for (const auto& [text, r] : texts) records.push_back(DecodeRecord(hot.words, r, text));
  return records;
}

}  // namespace dz::engine
