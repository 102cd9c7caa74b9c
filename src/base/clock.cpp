#include "base/clock.h"

#include <atomic>
#include <ctime>

namespace dz::clock {
namespace {

std::atomic<Source> g_source{nullptr};

}  // namespace

int64_t Now() {
  Source source = g_source.load(std::memory_order_relaxed);
  return source != nullptr ? source() : static_cast<int64_t>(std::time(nullptr));
}

ScopedClock::ScopedClock(Source source) : previous_(g_source.exchange(source)) {}

ScopedClock::~ScopedClock() { g_source.store(previous_); }

}  // namespace dz::clock
