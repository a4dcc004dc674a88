// SPDX-License-Identifier: GPL-2.0-or-later
// Sleeping and time, injectable so that the design's one-second waits run fast in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Threads.h"

namespace pembrix {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;
  // The monotonic time in which sleepFor's durations pass.
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  // As sleepFor, but returns as soon as `woken()` holds. The caller holds `lock`, the mutex of
  // `condition`, which is signalled whenever `woken()` may have come true. Answers whether it did.
  virtual bool sleepUnlessWoken(std::chrono::milliseconds duration, MutexLock& lock, CondVar& condition,
                                const std::function<bool()>& woken) {
    return condition.waitUntil(lock, std::chrono::steady_clock::now() + duration, woken);
  }
};

// Really sleeps.
Sleeper& realSleeper();

// The wall clock (CLOCK_REALTIME) in nanoseconds since the epoch: the clock of file times.
std::int64_t wallClockNanos();

// The local time as `strftime` formats it with `format`.
std::string localTimeStamp(const char* format);

// A moment on the local calendar, in the machine's time zone.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0, minute = 0, second = 0;
  int weekday = 4;  // 0 Sunday to 6 Saturday; an answer only, ignored by secondsOfLocalTime
};
LocalTime localTimeOf(std::int64_t secondsSinceEpoch);
// The moment a local calendar time names: fields out of range carry over (day 32 is the next
// month's first); a time that a clock change skips or repeats is taken as the zone's rule gives it.
std::int64_t secondsOfLocalTime(const LocalTime& local);

}  // namespace pembrix
