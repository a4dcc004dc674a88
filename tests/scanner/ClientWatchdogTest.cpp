// SPDX-License-Identifier: GPL-2.0-or-later
// The watchdog of a scan client, with short silences.
#include "scanner/ClientWatchdog.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>

namespace pembrix::test {
namespace {

TEST(ClientWatchdog, ASilenceOfItsTimeRunsTheActionOnce) {
  std::atomic<int> runs{0};
  ClientWatchdog watchdog(std::chrono::milliseconds(10), [&] { runs.fetch_add(1); });
  ASSERT_TRUE(waitFor([&] { return watchdog.fired(); }, 10));
  EXPECT_EQ(runs.load(), 1);
  watchdog.outputArrived();  // too late: the client is already stopped
  EXPECT_EQ(runs.load(), 1);
}

TEST(ClientWatchdog, AClientThatEndsInTimeIsNeverStopped) {
  std::atomic<int> runs{0};
  {
    ClientWatchdog watchdog(std::chrono::hours(1), [&] { runs.fetch_add(1); });
    watchdog.outputArrived();
    EXPECT_FALSE(watchdog.fired());
  }  // the destructor ends the watch at once, not after an hour
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace pembrix::test
