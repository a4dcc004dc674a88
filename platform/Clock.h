// Sleeping and time, injectable so that the design's one-second waits run fast in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pembrix {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;
  // The monotonic time in which sleepFor's durations pass.
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
};

// Really sleeps.
Sleeper& realSleeper();

// The wall clock (CLOCK_REALTIME) in nanoseconds since the epoch: the clock of file times.
std::int64_t wallClockNanos();

// The local time as `strftime` formats it with `format`.
std::string localTimeStamp(const char* format);

}  // namespace pembrix
