// SPDX-License-Identifier: GPL-2.0-or-later
// Scheduled scans: a daily or weekly scan of the watched folders (or a list of their own) at a
// local time the user picks, run through the on-demand request road. A scan is due when the
// latest scheduled time at or before now is later than the last run: it runs when that time
// comes, or once at the next start after it was missed (once, however many times were missed).
// The last run's time is kept in the state folder beside the catch-up watermark.
//
// Threads: the main thread sets the settings at each start of watching; the schedule thread
// asks what is due. Lock: lock_, taken alone; nothing is called with it held but the file's write.
#pragma once

#include "platform/Threads.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pembrix {

class Log;
class StringCatalog;

struct ScanScheduleSettings {
  enum class Repeat { off, daily, weekly };
  Repeat repeat = Repeat::off;
  int hour = 12, minute = 0;         // local time
  int weekday = 1;                   // weekly: 0 Sunday to 6 Saturday
  std::vector<std::string> folders;  // empty: the watched folders
  bool operator==(const ScanScheduleSettings&) const = default;
};

// The latest scheduled time at or before `now` (seconds since the epoch); none while off.
std::optional<std::int64_t> latestScheduledTime(const ScanScheduleSettings& settings, std::int64_t now);

// How a scheduled scan ended: every path counted once.
struct ScheduledScanSummary {
  unsigned clean = 0, infected = 0, notScanned = 0;
};

// The seam to the on-demand road: asks for one scan of `paths` (files and folders; each path's
// result goes into the scan log as any other). `ended` is called once, from any thread, when
// the request has ended. Any thread.
class ScheduledScanStarter {
 public:
  virtual ~ScheduledScanStarter() = default;
  virtual void scanPaths(std::vector<std::string> paths, std::function<void(const ScheduledScanSummary&)> ended) = 0;
};

// The summary notification's words: "Scheduled scan: 120 files scanned: 1 infected, 2 not scanned".
std::string scheduledScanSummaryText(const ScheduledScanSummary& summary, const StringCatalog& strings);

class ScanScheduler {
 public:
  // `lastRunFile` holds the last run's time (seconds since the epoch); empty: kept in memory only.
  ScanScheduler(std::string lastRunFile, Log& log);

  void setSettings(ScanScheduleSettings settings) PEMBRIX_EXCLUDES(lock_);
  ScanScheduleSettings settings() const PEMBRIX_EXCLUDES(lock_);

  // When a scan is due at `now`: records `now` as the last run and answers the paths to scan
  // (the schedule's own folders, else `watched`; with neither, the scan stays due). A schedule seen for the first time, with no
  // last run recorded, starts counting from `now`: it runs at its next time, not at once.
  std::optional<std::vector<std::string>> takeDueRun(std::int64_t now, const std::vector<std::string>& watched)
      PEMBRIX_EXCLUDES(lock_);
  std::optional<std::int64_t> lastRun() const PEMBRIX_EXCLUDES(lock_);

 private:
  void writeLastRun(std::int64_t when) PEMBRIX_REQUIRES(lock_);

  const std::string lastRunFile_;
  Log& log_;
  mutable Mutex lock_;
  ScanScheduleSettings settings_ PEMBRIX_GUARDED_BY(lock_);
  std::optional<std::int64_t> lastRun_ PEMBRIX_GUARDED_BY(lock_);
};

}  // namespace pembrix
