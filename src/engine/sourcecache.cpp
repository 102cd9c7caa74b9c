// Source cache: sharded ring buffers of [header | key | value] entries with an
// open-addressing index per shard.
#include "engine/sourcecache.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace dz::engine {
namespace {

// Entry header as stored: 8 bytes, copied in and out with memcpy (entries are not
// aligned). `packed` holds the value length (23 bits), the dead flag and the key length.
struct Header {
  uint32_t stamp;  // Unix seconds of the write
  uint32_t packed;

  uint32_t valueLen() const { return packed & 0x7fffff; }
  bool dead() const { return (packed & 0x800000) != 0; }
  uint32_t keyLen() const { return packed >> 24; }
  static Header Make(uint32_t stamp, size_t keyLen, size_t valueLen) {
    return {stamp, static_cast<uint32_t>(keyLen << 24 | valueLen)};
  }
  void MarkDead() { packed |= 0x800000; }
};
constexpr size_t kHeaderBytes = sizeof(Header);
static_assert(kHeaderBytes == 8);
constexpr size_t kMaxKeyBytes = 255;
constexpr size_t kShardLimit = size_t{1} << 22;      // the largest shard: 4 MB
constexpr size_t kMaxFilterWords = size_t{1} << 27;  // 1 GB of filter

// Index slot: the entry's offset in the low 32 bits and 32 bits of the key's hash above
// them. The hash bits give the home slot, so growing the index never reads the ring,
// and they reject nearly every mismatch without touching it. An offset of all ones marks
// an empty slot: no entry can start there.
using Slot = uint64_t;
constexpr Slot kEmptySlot = ~Slot{0};
constexpr Slot kOffsetMask = 0xffffffff;
constexpr size_t kInitialIndexSlots = 64;

inline uint32_t HashBitsOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 9); }
inline Slot MakeSlot(uint64_t hash, uint32_t off) { return Slot{HashBitsOf(hash)} << 32 | off; }
inline uint32_t HashBitsOfSlot(Slot slot) { return static_cast<uint32_t>(slot >> 32); }
inline uint32_t OffsetOf(Slot slot) { return static_cast<uint32_t>(slot & kOffsetMask); }

// Anonymous private mapping that reserves address space for the shard limit and uses
// only its first `size` bytes. Pages become resident only when first written, so the
// unused room costs address space, not memory, and growing needs no copy.
class PageBuffer {
 public:
  PageBuffer() = default;
  static std::optional<PageBuffer> Map(size_t bytes, size_t reserve) {
    reserve = std::max(bytes, reserve);
    void* p =
        mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return std::nullopt;
    PageBuffer b;
    b.data_ = static_cast<uint8_t*>(p);
    b.size_ = bytes;
    b.reserved_ = reserve;
    return b;
  }
  // A mapping of `bytes` aligned to a huge page and marked for huge pages where the
  // kernel allows it: random reads all over it then cost no TLB misses.
  static std::optional<PageBuffer> MapHuge(size_t bytes) {
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t span = bytes + kHuge;
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return std::nullopt;
    const auto start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
    if (aligned > start) munmap(p, aligned - start);
    const size_t after = start + span - (aligned + bytes);
    if (after > 0) munmap(reinterpret_cast<void*>(aligned + bytes), after);
    madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    PageBuffer b;
    b.data_ = reinterpret_cast<uint8_t*>(aligned);
    b.size_ = b.reserved_ = bytes;
    return b;
  }
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        reserved_(std::exchange(other.reserved_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this == &other) return *this;
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    return *this;
  }
  ~PageBuffer() { Release(); }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Widens the usable part inside the reservation; the bytes stay where they are.
  bool GrowTo(size_t bytes) {
    if (bytes > reserved_) return false;
    size_ = std::max(size_, bytes);
    return true;
  }

 private:
  void Release() {
    if (data_ != nullptr) munmap(data_, reserved_);
    data_ = nullptr;
    size_ = reserved_ = 0;
  }
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t reserved_ = 0;
};

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// 64x64 -> 128 multiply folded back to 64 bits: one step mixes every input bit.
inline uint64_t Fold(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// A key of a batch with its hash, computed once.
struct HashedKey {
  uint64_t hash = 0;
  std::string_view key;
};

int64_t SystemClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

uint64_t SourceCache::DefaultHash(std::string_view key) {
  constexpr uint64_t kSeed = 0x243f6a8885a308d3ULL;
  constexpr uint64_t kMulA = 0xa0761d6478bd642fULL;
  constexpr uint64_t kMulB = 0xe7037ed1a0b428dbULL;
  const char* p = key.data();
  size_t left = key.size();
  uint64_t h = kSeed ^ Fold(key.size(), kMulB);
  for (; left >= 8; p += 8, left -= 8) h = Fold(h ^ Load64(p), kMulA);
  uint64_t tail = 0;
  std::memcpy(&tail, p, left);
  h = Fold(h ^ tail ^ kMulB, kMulA);
  return Fold(h, kMulB);
}

// One shard: a ring of entries in age order from head (oldest) to tail. When the ring
// has wrapped, entries lie in [head, wrapEnd) and then [0, tail); otherwise in
// [head, tail). Entries replaced by an append stay in the ring marked dead until the
// head passes them or the shard is rebuilt.
// Entries and buffer bytes of the whole cache, kept up to date by each shard under its
// lock, so the totals are read without visiting the shards.
struct SourceCache::Totals {
  std::atomic<int64_t> entries{0};
  std::atomic<int64_t> bytes{0};
};

// One word per key: the word and three bits in it come from a remix of the key's hash
// (the shard and index already use its low and middle bits). Words live in a lazily
// zeroed mapping, so an idle cache keeps no filter pages resident.
//
// The filter grows with the keys stored: while more than kKeysPerWord keys are stored per
// word it is rebuilt from the stored keys at the smallest of its sizes (each twice
// the one before) that holds them. Every size has its own place in one mapping, so a
// reader still asking the previous size reads valid words; the sizes left behind are
// given back at Reset. One atomic word tells which size
// answers, which one is being built (appends then set their bits in both) and the
// generation, which Reset advances so that a build it overtook is never published.
class SourceCache::PresenceFilter {
 public:
  static constexpr size_t kKeysPerWord = 3;

  // The words of one size.
  struct Level {
    uint64_t* words;
    size_t mask;
  };
  // A build in progress: the size being filled and the generation it started in.
  struct Build {
    uint32_t from;
    uint32_t level;
    uint64_t generation;
  };

  static std::unique_ptr<PresenceFilter> Make(size_t initialWords, size_t maxWords) {
    std::vector<Place> places;
    size_t total = 0;
    for (size_t words = initialWords;; words = std::min(words * 2, maxWords)) {
      // Large sizes start on a huge-page boundary (2 MB, 2^18 words).
      const size_t align = std::min(words, size_t{1} << 18);
      total = (total + align - 1) / align * align;
      places.push_back({total, words});
      total += words;
      if (words == maxWords) break;
    }
    std::optional<PageBuffer> buf = PageBuffer::MapHuge(total * sizeof(uint64_t));
    if (!buf) return nullptr;
    return std::unique_ptr<PresenceFilter>(new PresenceFilter(std::move(*buf), std::move(places)));
  }

  // The size that answers now.
  Level Current() const { return LevelAt(Unpack(state_.load(std::memory_order_acquire)).level); }

  // Called under the key's shard lock, which orders it against a build's walk of that shard.
  void Add(uint64_t hash) {
    const State s = Unpack(state_.load(std::memory_order_acquire));
    Add(LevelAt(s.level), hash);
    if (s.building != kNoLevel) Add(LevelAt(s.building), hash);
  }

  static void Add(const Level& level, uint64_t hash) {
    const auto [word, bits] = Locate(level, hash);
    std::atomic_ref<uint64_t>(level.words[word]).fetch_or(bits, std::memory_order_relaxed);
  }
  static bool MayContain(const Level& level, uint64_t hash) {
    const auto [word, bits] = Locate(level, hash);
    return (std::atomic_ref<uint64_t>(level.words[word]).load(std::memory_order_relaxed) & bits) == bits;
  }
  static void Prefetch(const Level& level, uint64_t hash) {
    __builtin_prefetch(&level.words[Locate(level, hash).first]);
  }

  // A build of the smallest larger size that holds `keys` (or the largest) when they
  // crowd the current one and no build runs; the caller then adds every stored key to
  // LevelAt(build.level) and calls Publish.
  std::optional<Build> StartBuild(size_t keys) {
    uint64_t seen = state_.load(std::memory_order_acquire);
    const State s = Unpack(seen);
    if (s.building != kNoLevel || keys <= kKeysPerWord * places_[s.level].words) return std::nullopt;
    if (s.level + 1 == places_.size()) return std::nullopt;
    // The larger sizes are empty but for stray bits of a build that Reset overtook: those
    // only cost lookups.
    uint32_t next = s.level + 1;
    while (next + 1 < places_.size() && keys > kKeysPerWord * places_[next].words) ++next;
    if (!state_.compare_exchange_strong(seen, Pack({s.level, next, s.generation}),
                                        std::memory_order_acq_rel)) {
      return std::nullopt;
    }
    return Build{s.level, next, s.generation};
  }
  // Makes the built size answer, unless Reset came in between.
  void Publish(const Build& build) {
    uint64_t expected = Pack({build.from, build.level, build.generation});
    state_.compare_exchange_strong(expected, Pack({build.level, kNoLevel, build.generation}),
                                   std::memory_order_acq_rel);
  }

  // Back to the first size, empty; the larger sizes give their memory back.
  void Reset() {
    uint64_t seen = state_.load(std::memory_order_acquire);
    while (!state_.compare_exchange_weak(seen, Pack({0, kNoLevel, Unpack(seen).generation + 1}),
                                         std::memory_order_acq_rel)) {
    }
    ClearLevel(0);
    if (places_.size() > 1) {
      const size_t from = places_[1].offset * sizeof(uint64_t);
      madvise(buf_.data() + from, buf_.size() - from, MADV_DONTNEED);
    }
  }

  Level LevelAt(uint32_t level) const {
    const Place& p = places_[level];
    return {reinterpret_cast<uint64_t*>(buf_.data()) + p.offset, p.words - 1};
  }

 private:
  struct Place {
    size_t offset;  // in words from the start of the mapping
    size_t words;
  };
  struct State {
    uint32_t level;
    uint32_t building;
    uint64_t generation;
  };
  static constexpr uint32_t kNoLevel = 0xff;

  static uint64_t Pack(const State& s) { return s.generation << 16 | uint64_t{s.building} << 8 | s.level; }
  static State Unpack(uint64_t v) {
    return {static_cast<uint32_t>(v & 0xff), static_cast<uint32_t>(v >> 8 & 0xff), v >> 16};
  }

  static std::pair<size_t, uint64_t> Locate(const Level& level, uint64_t hash) {
    const uint64_t h = Fold(hash, 0x9e3779b97f4a7c15ULL);
    const uint64_t bits =
        uint64_t{1} << (h & 63) | uint64_t{1} << (h >> 6 & 63) | uint64_t{1} << (h >> 12 & 63);
    return {static_cast<size_t>(h >> 18) & level.mask, bits};
  }

  void ClearLevel(uint32_t level) {
    const Level l = LevelAt(level);
    for (size_t i = 0; i <= l.mask; ++i) {
      std::atomic_ref<uint64_t>(l.words[i]).store(0, std::memory_order_relaxed);
    }
  }

  PresenceFilter(PageBuffer buf, std::vector<Place> places)
      : buf_(std::move(buf)), places_(std::move(places)) {}

  PageBuffer buf_;
  std::vector<Place> places_;
  alignas(64) std::atomic<uint64_t> state_{Pack({0, kNoLevel, 0})};
};

struct alignas(64) SourceCache::Shard {
  mutable std::mutex mu;
  Totals* totals = nullptr;
  PresenceFilter* filter = nullptr;  // nullptr: none
  HashFn hash = nullptr;
  size_t reserveBytes = 0;  // address space of each buffer: the shard limit
  PageBuffer buf;
  uint32_t head = 0;
  uint32_t tail = 0;
  uint32_t wrapEnd = 0;
  bool wrapped = false;
  size_t ringBytes = 0;  // every entry in the ring, dead ones included
  size_t deadBytes = 0;
  std::vector<Slot> index;
  size_t count = 0;  // live entries

  void Clear(PageBuffer fresh) {
    buf = std::move(fresh);
    Rewind();
    ringBytes = deadBytes = 0;
    index.assign(kInitialIndexSlots, kEmptySlot);
    count = 0;
  }

  Header HeaderAt(uint32_t off) const {
    Header h;
    std::memcpy(&h, buf.data() + off, kHeaderBytes);
    return h;
  }
  void PutHeader(uint32_t off, const Header& h) { std::memcpy(buf.data() + off, &h, kHeaderBytes); }
  static size_t EntryBytes(const Header& h) { return kHeaderBytes + h.keyLen() + h.valueLen(); }
  std::string_view KeyAt(uint32_t off) const {
    return {reinterpret_cast<const char*>(buf.data() + off + kHeaderBytes), HeaderAt(off).keyLen()};
  }
  std::string_view ValueAt(uint32_t off) const {
    const Header h = HeaderAt(off);
    return {reinterpret_cast<const char*>(buf.data() + off + kHeaderBytes + h.keyLen()), h.valueLen()};
  }

  // --- index ---------------------------------------------------------------------
  // Linear probing from a home slot taken from the hash bits above the shard bits.

  size_t Mask() const { return index.size() - 1; }
  size_t Home(uint64_t h) const { return HashBitsOf(h) & Mask(); }
  size_t HomeOfSlot(Slot slot) const { return HashBitsOfSlot(slot) & Mask(); }

  // Slot position of the key, or -1.
  ptrdiff_t Find(uint64_t h, std::string_view key) const {
    const uint32_t bits = HashBitsOf(h);
    for (size_t i = Home(h);; i = (i + 1) & Mask()) {
      const Slot s = index[i];
      if (s == kEmptySlot) return -1;
      if (HashBitsOfSlot(s) == bits && KeyAt(OffsetOf(s)) == key) return static_cast<ptrdiff_t>(i);
    }
  }

  // Slot position of the entry stored at off (it must be indexed).
  size_t FindOffset(uint64_t h, uint32_t off) const {
    size_t i = Home(h);
    while (index[i] == kEmptySlot || OffsetOf(index[i]) != off) i = (i + 1) & Mask();
    return i;
  }

  void PlaceSlot(size_t home, Slot slot) {
    size_t i = home;
    while (index[i] != kEmptySlot) i = (i + 1) & Mask();
    index[i] = slot;
  }

  void IndexInsert(uint64_t h, uint32_t off) {
    // Load stays below 0.8 so probes stay short and an empty slot always ends a search.
    if ((count + 1) * 5 > index.size() * 4) {
      std::vector<Slot> old(index.size() * 2, kEmptySlot);
      index.swap(old);
      for (Slot s : old) {
        if (s != kEmptySlot) PlaceSlot(HomeOfSlot(s), s);
      }
    }
    PlaceSlot(Home(h), MakeSlot(h, off));
    ++count;
  }

  // Backward-shift deletion: later slots of the same probe run move up so that no
  // search stops early at the hole.
  void IndexErase(size_t pos) {
    const size_t mask = Mask();
    size_t hole = pos;
    for (size_t j = (pos + 1) & mask; index[j] != kEmptySlot; j = (j + 1) & mask) {
      const size_t home = HomeOfSlot(index[j]);
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      index[hole] = index[j];
      hole = j;
    }
    index[hole] = kEmptySlot;
    --count;
  }

  // --- ring ----------------------------------------------------------------------

  void Rewind() {
    head = tail = wrapEnd = 0;
    wrapped = false;
  }

  // Takes n contiguous bytes at the tail, wrapping to the front when the end is short.
  std::optional<uint32_t> Reserve(size_t n) {
    if (ringBytes == 0) Rewind();
    uint32_t off;
    if (!wrapped && buf.size() - tail >= n) {
      off = tail;
    } else if (!wrapped && head >= n) {
      wrapEnd = tail;
      wrapped = true;
      off = 0;
    } else if (wrapped && size_t{head} - tail >= n) {
      off = tail;
    } else {
      return std::nullopt;
    }
    tail = off + static_cast<uint32_t>(n);
    ringBytes += n;
    return off;
  }

  void MarkDead(size_t slotPos) {
    const uint32_t off = OffsetOf(index[slotPos]);
    Header h = HeaderAt(off);
    h.MarkDead();
    PutHeader(off, h);
    deadBytes += EntryBytes(h);
    IndexErase(slotPos);
  }

  void PopHead() {
    const Header h = HeaderAt(head);
    const size_t n = EntryBytes(h);
    if (h.dead()) {
      deadBytes -= n;
    } else {
      IndexErase(FindOffset(hash(KeyAt(head)), head));
    }
    head += static_cast<uint32_t>(n);
    ringBytes -= n;
    if (wrapped && head == wrapEnd) {
      head = 0;
      wrapped = false;
    }
    if (ringBytes == 0) Rewind();
  }

  // Drops dead entries and entries older than the window from the oldest end.
  void DropExpired(int64_t now, int64_t window) {
    while (ringBytes > 0) {
      const Header h = HeaderAt(head);
      const bool expired = now - static_cast<int64_t>(h.stamp) > window;
      if (!h.dead() && !expired) return;
      PopHead();
    }
  }

  template <class Fn>
  void ForEachEntry(Fn&& fn) const {
    if (ringBytes == 0) return;
    auto walk = [&](uint32_t from, uint32_t to) {
      for (uint32_t off = from; off < to;) {
        const Header h = HeaderAt(off);
        fn(off, h);
        off += static_cast<uint32_t>(EntryBytes(h));
      }
    };
    walk(head, wrapped ? wrapEnd : tail);
    if (wrapped) walk(0, tail);
  }

  // Makes the buffer newCap bytes long with the live entries, oldest first, at its front.
  // A ring that starts at 0, has not wrapped and holds no dead entry already is that
  // layout: it only widens in place. Otherwise the entries are copied to a new buffer;
  // slot positions do not change, only offsets: the old header's stamp carries the new
  // offset from the copy loop to the index loop.
  bool Rebuild(size_t newCap) {
    if (head == 0 && !wrapped && deadBytes == 0 && newCap >= buf.size() && buf.GrowTo(newCap)) {
      return true;
    }
    std::optional<PageBuffer> fresh = PageBuffer::Map(newCap, reserveBytes);
    if (!fresh) return false;
    uint32_t out = 0;
    ForEachEntry([&](uint32_t off, const Header& h) {
      if (h.dead()) return;
      const size_t n = EntryBytes(h);
      std::memcpy(fresh->data() + out, buf.data() + off, n);
      std::memcpy(buf.data() + off, &out, sizeof out);
      out += static_cast<uint32_t>(n);
    });
    for (Slot& s : index) {
      if (s != kEmptySlot) s = (s & ~kOffsetMask) | HeaderAt(OffsetOf(s)).stamp;
    }
    buf = std::move(*fresh);
    head = wrapEnd = 0;
    tail = out;
    wrapped = false;
    ringBytes = out;
    deadBytes = 0;
    return true;
  }

  // Smallest doubling of the buffer (up to the limit) that leaves half of it free after
  // the live entries and `extra` bytes, so rebuilds stay rare.
  size_t GrowTarget(size_t extra, size_t limit) const {
    const size_t need = ringBytes - deadBytes + extra;
    size_t target = buf.size();
    while (target < limit && need > target / 2) target = std::min(target * 2, limit);
    return target;
  }

  // n contiguous bytes for a new entry (n <= buffer size): compact or grow when that
  // leaves room, else drop the oldest entries as a ring does.
  uint32_t Place(size_t n, size_t limit) {
    if (auto off = Reserve(n)) return *off;
    const size_t target = GrowTarget(n, limit);
    const bool worthIt = target > buf.size() || ringBytes - deadBytes + n <= target / 2;
    if (worthIt && Rebuild(target)) {
      if (auto off = Reserve(n)) return *off;
    }
    for (;;) {
      PopHead();
      if (auto off = Reserve(n)) return *off;
    }
  }

  // Adds what one operation under the lock changed to the cache totals; made after the
  // lock is taken, so it publishes before the lock is released.
  class Publish {
   public:
    explicit Publish(Shard& shard) : shard_(shard), count_(shard.count), bytes_(shard.buf.size()) {}
    ~Publish() {
      shard_.totals->entries.fetch_add(static_cast<int64_t>(shard_.count) - static_cast<int64_t>(count_),
                                       std::memory_order_relaxed);
      shard_.totals->bytes.fetch_add(static_cast<int64_t>(shard_.buf.size()) - static_cast<int64_t>(bytes_),
                                     std::memory_order_relaxed);
    }
    Publish(const Publish&) = delete;
    Publish& operator=(const Publish&) = delete;

   private:
    Shard& shard_;
    size_t count_;
    size_t bytes_;
  };

  // Adds every live key of the shard to the filter size being built.
  void AddKeysTo(const PresenceFilter::Level& level) const {
    std::lock_guard lock(mu);
    for (const Slot s : index) {
      if (s != kEmptySlot) PresenceFilter::Add(level, hash(KeyAt(OffsetOf(s))));
    }
  }

  Status Append(const Options& o, uint64_t h, std::string_view key, std::string_view bytes) {
    const int64_t now = o.clock();
    std::lock_guard lock(mu);
    Publish publish(*this);
    DropExpired(now, o.lifeWindowSeconds);
    return AppendLocked(o, now, h, key, bytes);
  }

  // A run of batch keys, all of this shard, under one hold of the lock.
  void AppendRun(const Options& o, int64_t now, std::span<const HashedKey> run, std::string_view bytes,
                 BatchResult& result) {
    std::lock_guard lock(mu);
    Publish publish(*this);
    DropExpired(now, o.lifeWindowSeconds);
    for (const HashedKey& k : run) result.Count(AppendLocked(o, now, k.hash, k.key, bytes));
  }

  Status AppendLocked(const Options& o, int64_t now, uint64_t h, std::string_view key,
                      std::string_view bytes) {
    ptrdiff_t pos = Find(h, key);
    const size_t oldLen = pos < 0 ? 0 : ValueAt(OffsetOf(index[pos])).size();
    const size_t n = kHeaderBytes + key.size() + oldLen + bytes.size();
    if (n > o.maxShardBytes) return Error{"Entry is bigger than max shard size"};
    if (n > buf.size()) {
      if (!Rebuild(GrowTarget(n, o.maxShardBytes))) return Error{"Unable to allocate memory"};
      pos = Find(h, key);
    }
    // The old bytes may move or be dropped while room is made: keep a copy.
    std::string old;
    if (pos >= 0) {
      old = ValueAt(OffsetOf(index[pos]));
      MarkDead(static_cast<size_t>(pos));
    }
    const uint32_t off = Place(n, o.maxShardBytes);
    uint8_t* p = buf.data() + off;
    PutHeader(off, Header::Make(static_cast<uint32_t>(now), key.size(), old.size() + bytes.size()));
    std::memcpy(p + kHeaderBytes, key.data(), key.size());
    std::memcpy(p + kHeaderBytes + key.size(), old.data(), old.size());
    std::memcpy(p + kHeaderBytes + key.size() + old.size(), bytes.data(), bytes.size());
    IndexInsert(h, off);
    if (filter != nullptr) filter->Add(h);
    return Status::Ok();
  }
};

SourceCache::SourceCache(const Options& options)
    : options_(options),
      shardCount_(options.shards),
      shards_(std::make_unique<Shard[]>(options.shards)),
      totals_(std::make_unique<Totals>()) {
  if (options_.hash == nullptr) options_.hash = &DefaultHash;
  if (options_.clock == nullptr) options_.clock = &SystemClock;
}

SourceCache::~SourceCache() = default;

Result<std::unique_ptr<SourceCache>> SourceCache::Create(const Options& options) {
  if (options.shards == 0 || !std::has_single_bit(options.shards)) {
    return Error{"shards must be a power of two"};
  }
  if (options.initialShardBytes < 64 || options.initialShardBytes > options.maxShardBytes) {
    return Error{"initial shard size must be between 64 bytes and the shard limit"};
  }
  if (options.maxShardBytes > kShardLimit) return Error{"shard limit must be at most 4 MB"};
  if (options.lifeWindowSeconds <= 0) return Error{"life window must be positive"};
  if (options.filterWords != 0 && !std::has_single_bit(options.filterWords)) {
    return Error{"filter words must be a power of two"};
  }
  if (options.filterWords != 0 &&
      (!std::has_single_bit(options.maxFilterWords) || options.maxFilterWords < options.filterWords ||
       options.maxFilterWords > kMaxFilterWords)) {
    return Error{"filter limit must be a power of two between the filter words and 2^27"};
  }
  std::unique_ptr<SourceCache> cache(new SourceCache(options));
  if (options.filterWords != 0) {
    cache->filter_ = PresenceFilter::Make(options.filterWords, options.maxFilterWords);
    if (!cache->filter_) return Error{"unable to map filter memory"};
  }
  for (size_t i = 0; i < cache->shardCount_; ++i) {
    std::optional<PageBuffer> buf = PageBuffer::Map(options.initialShardBytes, options.maxShardBytes);
    if (!buf) return Error{"unable to map shard memory"};
    cache->shards_[i].hash = cache->options_.hash;
    cache->shards_[i].reserveBytes = options.maxShardBytes;
    cache->shards_[i].totals = cache->totals_.get();
    cache->shards_[i].filter = cache->filter_.get();
    Shard::Publish publish(cache->shards_[i]);
    cache->shards_[i].Clear(std::move(*buf));
  }
  return cache;
}

SourceCache::Shard& SourceCache::ShardOf(uint64_t hash) const { return shards_[hash & (shardCount_ - 1)]; }

Status SourceCache::Append(std::string_view key, std::string_view bytes) {
  if (key.size() > kMaxKeyBytes) return Error{"Key is too long"};
  const uint64_t hash = options_.hash(key);
  Status s = ShardOf(hash).Append(options_, hash, key, bytes);
  GrowFilterIfCrowded();
  return s;
}

void SourceCache::GrowFilterIfCrowded() {
  if (!filter_) return;
  const std::optional<PresenceFilter::Build> build = filter_->StartBuild(Len());
  if (!build) return;
  const PresenceFilter::Level level = filter_->LevelAt(build->level);
  for (size_t i = 0; i < shardCount_; ++i) shards_[i].AddKeysTo(level);
  filter_->Publish(*build);
}

void SourceCache::BatchResult::Count(const Status& s) {
  if (s.ok()) {
    ++stored;
    return;
  }
  if (failed++ == 0) firstError = s.error();
}

SourceCache::BatchResult SourceCache::AppendMany(std::span<const std::string_view> keys,
                                                 std::string_view bytes) {
  BatchResult result;
  // Stable counting sort of the keys by shard into one array: each shard is then
  // visited once, reading its run in order, with its index and ring tail in cache.
  const size_t mask = shardCount_ - 1;
  std::vector<uint64_t> hashes(keys.size());
  std::vector<uint32_t> starts(shardCount_ + 1, 0);
  for (size_t k = 0; k < keys.size(); ++k) {
    hashes[k] = options_.hash(keys[k]);
    if (keys[k].size() <= kMaxKeyBytes) ++starts[(hashes[k] & mask) + 1];
  }
  for (size_t i = 1; i <= shardCount_; ++i) starts[i] += starts[i - 1];
  std::vector<HashedKey> sorted(starts[shardCount_]);
  std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
  for (size_t k = 0; k < keys.size(); ++k) {
    if (keys[k].size() > kMaxKeyBytes) {
      result.Count(Error{"Key is too long"});
      continue;
    }
    sorted[next[hashes[k] & mask]++] = {hashes[k], keys[k]};
  }
  const int64_t now = options_.clock();
  const std::span<const HashedKey> all(sorted);
  for (size_t i = 0; i < shardCount_; ++i) {
    const size_t n = starts[i + 1] - starts[i];
    if (n > 0) shards_[i].AppendRun(options_, now, all.subspan(starts[i], n), bytes, result);
  }
  GrowFilterIfCrowded();
  return result;
}

Result<std::string> SourceCache::Get(std::string_view key) const {
  const uint64_t hash = options_.hash(key);
  if (filter_ && !PresenceFilter::MayContain(filter_->Current(), hash)) return Error{"Entry not found"};
  const Shard& shard = ShardOf(hash);
  std::lock_guard lock(shard.mu);
  const ptrdiff_t pos = shard.Find(hash, key);
  if (pos < 0) return Error{"Entry not found"};
  return std::string(shard.ValueAt(OffsetOf(shard.index[pos])));
}

uint64_t SourceCache::MayContain(std::span<const std::string_view> keys) const {
  const size_t n = std::min(keys.size(), kMaxProbeKeys);
  const uint64_t all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  if (!filter_) return all;
  const PresenceFilter::Level level = filter_->Current();
  std::array<uint64_t, kMaxProbeKeys> hashes;
  for (size_t i = 0; i < n; ++i) {
    hashes[i] = options_.hash(keys[i]);
    PresenceFilter::Prefetch(level, hashes[i]);
  }
  uint64_t maybe = 0;
  for (size_t i = 0; i < n; ++i) {
    if (PresenceFilter::MayContain(level, hashes[i])) maybe |= uint64_t{1} << i;
  }
  return maybe;
}

void SourceCache::Reset() {
  // Cleared before the shards: a key appended meanwhile sets its bits again after this,
  // so no stored key is ever denied.
  if (filter_) filter_->Reset();
  for (size_t i = 0; i < shardCount_; ++i) {
    Shard& shard = shards_[i];
    // Map the small buffer before taking the lock; keep the big one if that fails.
    std::optional<PageBuffer> fresh = PageBuffer::Map(options_.initialShardBytes, options_.maxShardBytes);
    PageBuffer released;
    std::lock_guard lock(shard.mu);
    Shard::Publish publish(shard);
    if (!fresh) {
      shard.Clear(std::move(shard.buf));
      continue;
    }
    released = std::exchange(shard.buf, PageBuffer());
    shard.Clear(std::move(*fresh));
  }
}

size_t SourceCache::Capacity(size_t shard) const {
  std::lock_guard lock(shards_[shard].mu);
  return shards_[shard].buf.size();
}

size_t SourceCache::Len(size_t shard) const {
  std::lock_guard lock(shards_[shard].mu);
  return shards_[shard].count;
}

size_t SourceCache::Capacity() const {
  return static_cast<size_t>(totals_->bytes.load(std::memory_order_relaxed));
}

size_t SourceCache::Len() const {
  return static_cast<size_t>(totals_->entries.load(std::memory_order_relaxed));
}

}  // namespace dz::engine
