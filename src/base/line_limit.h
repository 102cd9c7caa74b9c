// A cap on the lines a second that outside traffic can cause: the first few events of each
// second get their own line, the others are counted and reported by a later line. Owns its
// count; safe for concurrent use.
#pragma once

#include <cstdint>
#include <mutex>

namespace dz {

class LineLimit {
 public:
  explicit LineLimit(int perSecond) : perSecond_(perSecond) {}

  // True when an event of this second gets its line. leftOut: the events of the seconds
  // that ended since, which got none.
  bool Admit(int64_t second, uint64_t& leftOut);
  // The events of ended seconds that got no line, taken once.
  uint64_t TakeEnded(int64_t second);
  // Starts afresh; returns what was still counted.
  uint64_t Restart();

 private:
  uint64_t Roll(int64_t second);  // with mutex_ held

  const int perSecond_;
  std::mutex mutex_;
  int64_t second_ = -1;
  int lines_ = 0;
  uint64_t unlogged_ = 0;
};

}  // namespace dz
