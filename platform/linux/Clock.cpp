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
  // strftime returns 0 when the text does not fit in the buffer, which gives an empty string.
  size_t n = strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

LocalTime localTimeOf(std::int64_t secondsSinceEpoch) {
  time_t when = static_cast<time_t>(secondsSinceEpoch);
  tm local{};
  localtime_r(&when, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
          local.tm_min,         local.tm_sec,     local.tm_wday};
}

std::int64_t secondsOfLocalTime(const LocalTime& local) {
  tm fields{};
  fields.tm_year = local.year - 1900;
  fields.tm_mon = local.month - 1;
  fields.tm_mday = local.day;
  fields.tm_hour = local.hour;
  fields.tm_min = local.minute;
  fields.tm_sec = local.second;
  fields.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&fields));
}

}  // namespace pembrix

namespace pembrix {

std::int64_t wallClockNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Widened to 64 bits before the product: 2 s and 5 ns give 2'000'000'005.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace pembrix
