// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Clock.h"

#include <ctime>
#include <thread>

namespace pembrix {
namespace {

class RealSleeper final : public Sleeper {
 public:
  void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Sleeper& realSleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

std::string localTimeStamp(const char* format) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buffer[128];
  size_t n = strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

}  // namespace pembrix

namespace pembrix {

std::int64_t wallClockNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace pembrix
