// SPDX-License-Identifier: GPL-2.0-or-later
#include "controller/ScanSchedule.h"

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Strings.h"
#include "text/SafeText.h"

#include <charconv>

namespace pembrix {

std::optional<std::int64_t> latestScheduledTime(const ScanScheduleSettings& settings, std::int64_t now) {
  using Repeat = ScanScheduleSettings::Repeat;
  if (settings.repeat == Repeat::off) return std::nullopt;
  LocalTime today = localTimeOf(now);
  // Days back from today to the latest scheduled day: 0 for daily, up to 6 for weekly.
  int back = settings.repeat == Repeat::weekly ? ((today.weekday - settings.weekday) % 7 + 7) % 7 : 0;
  const int period = settings.repeat == Repeat::weekly ? 7 : 1;
  for (int tries = 0; tries < 3; ++tries, back += period) {
    LocalTime slot = today;
    slot.day -= back;
    slot.hour = settings.hour;
    slot.minute = settings.minute;
    slot.second = 0;
    std::int64_t when = secondsOfLocalTime(slot);
    if (when <= now) return when;
  }
  return std::nullopt;
}

std::string scheduledScanSummaryText(const ScheduledScanSummary& summary, const StringCatalog& strings) {
  std::string text =
      strings.text("SCHEDULED_SCAN_ENDED", "Scheduled scan: %1 files scanned: %2 infected, %3 not scanned");
  const unsigned total = summary.clean + summary.infected + summary.notScanned;
  for (auto [marker, value] : {std::pair{"%1", total}, {"%2", summary.infected}, {"%3", summary.notScanned}}) {
    if (auto at = text.find(marker); at != std::string::npos) text.replace(at, 2, std::to_string(value));
  }
  return text;
}

ScanScheduler::ScanScheduler(std::string lastRunFile, Log& log) : lastRunFile_(std::move(lastRunFile)), log_(log) {
  if (lastRunFile_.empty()) return;
  auto text = readFile(lastRunFile_);
  if (!text) return;
  std::string_view digits(*text);
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
  std::int64_t when = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), when);
  MutexLock lock(lock_);
  if (error == std::errc() && end == digits.data() + digits.size() && when > 0) {
    lastRun_ = when;
  } else {
    log_.log("The scheduled scan's last run " + safeText(lastRunFile_) +
             " holds no time; the schedule counts from now");
  }
}

void ScanScheduler::setSettings(ScanScheduleSettings settings) {
  MutexLock lock(lock_);
  settings_ = std::move(settings);
}

ScanScheduleSettings ScanScheduler::settings() const {
  MutexLock lock(lock_);
  return settings_;
}

std::optional<std::int64_t> ScanScheduler::lastRun() const {
  MutexLock lock(lock_);
  return lastRun_;
}

std::optional<std::vector<std::string>> ScanScheduler::takeDueRun(std::int64_t now,
                                                                  const std::vector<std::string>& watched) {
  MutexLock lock(lock_);
  auto latest = latestScheduledTime(settings_, now);
  if (!latest) return std::nullopt;
  if (!lastRun_) {
    writeLastRun(now);
    return std::nullopt;
  }
  if (*latest <= *lastRun_) return std::nullopt;
  std::vector<std::string> paths = settings_.folders.empty() ? watched : settings_.folders;
  // Nothing to scan yet (not watching, no folders of its own): still due once there is.
  if (paths.empty()) return std::nullopt;
  // Recorded before the scan starts: one run per due time, also when the agent ends during it.
  writeLastRun(now);
  return paths;
}

void ScanScheduler::writeLastRun(std::int64_t when) {
  lastRun_ = when;
  if (lastRunFile_.empty()) return;
  std::string error;
  // The state folder exists once the scan log is written; a test's may not yet.
  if (auto slash = lastRunFile_.rfind('/'); slash != std::string::npos && slash > 0) {
    (void)createDirectories(lastRunFile_.substr(0, slash), 0700);
  }
  if (!writeFileAtomically(lastRunFile_, std::to_string(when) + "\n", 0600, &error)) {
    log_.log("Cannot keep the scheduled scan's last run in " + safeText(lastRunFile_) + ": " + error);
  }
}

}  // namespace pembrix
