// The program's one wall clock, in Unix seconds. Every part that stamps, ages or expires
// something asks it, so a test moves time for all of them at once with a ScopedClock.
// The source is one atomic function pointer: reading it costs a load, on any thread.
#pragma once

#include <cstdint>

namespace dz::clock {

using Source = int64_t (*)();

// The current time: the test source when one is installed, else time(2).
int64_t Now();

// Installs source (nullptr: the system clock) for the guard's lifetime, then puts the
// previous one back, even when a failed assertion leaves the test early.
class ScopedClock {
 public:
  explicit ScopedClock(Source source);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Source previous_;
};

}  // namespace dz::clock
