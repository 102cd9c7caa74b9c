/* Sending at a steady rate: the senders sleep until the due time of each packet. */
#pragma once

#include <errno.h>
#include <stdint.h>
#include <time.h>

/* Waits until packet `sent` is due at `rate` per second from `start`; rate 0: at once. */
static void pace(const struct timespec* start, uint64_t sent, uint64_t rate) {
  if (rate == 0) return;
  uint64_t due_ns = sent * 1000000000ull / rate;
  struct timespec at = *start;
  at.tv_sec += (time_t)(due_ns / 1000000000ull);
  at.tv_nsec += (long)(due_ns % 1000000000ull);
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR) {
  }
}
