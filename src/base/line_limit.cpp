#include "base/line_limit.h"

#include <utility>

namespace dz {

bool LineLimit::Admit(int64_t second, uint64_t& leftOut) {
  std::lock_guard lock(mutex_);
  leftOut = Roll(second);
  if (lines_ >= perSecond_) {
    ++unlogged_;
    return false;
  }
  ++lines_;
  return true;
}

uint64_t LineLimit::TakeEnded(int64_t second) {
  std::lock_guard lock(mutex_);
  return Roll(second);
}

uint64_t LineLimit::Restart() {
  std::lock_guard lock(mutex_);
  second_ = -1;
  lines_ = 0;
  return std::exchange(unlogged_, 0);
}

uint64_t LineLimit::Roll(int64_t second) {
  if (second == second_) return 0;
  second_ = second;
  lines_ = 0;
  return std::exchange(unlogged_, 0);
}

}  // namespace dz
