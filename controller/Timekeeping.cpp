// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's timed work on a thread of its own: scheduled scans through the on-demand road,
// automatic definitions updates for the ClamAV folder the agent runs its own clamd from, and
// the definitions' age in the menu and the tooltip.
#include "controller/PembrixVaktor.h"

#include "controller/ClamavTools.h"
#include "controller/DefinitionsAge.h"
#include "controller/ScanSchedule.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Preferences.h"
#include "platform/Scripting.h"
#include "platform/Strings.h"
#include "statusmenu/StatusMenu.h"
#include "text/SafeText.h"

#include <algorithm>
#include <chrono>

namespace pembrix {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
// Ticks of the schedule thread: a scheduled time is met within this.
constexpr auto kTickInterval = std::chrono::seconds(60);
// The definitions' age is asked again after this long without an update or a start.
constexpr std::int64_t kAgeInterval = kHour;
// Automatic updates: at least this often, at most this rarely (the mirrors ask for no more
// than one run an hour).
constexpr int kMaxAutoUpdateHours = 7 * 24;

// A scheduled scan's end, from its request on the on-demand road: the schedule tells the summary.
class ScheduledScanObserver final : public ScanRequestObserver {
 public:
  explicit ScheduledScanObserver(std::function<void(const ScheduledScanSummary&)> ended) : ended_(std::move(ended)) {}
  void scanResult(std::uint32_t, const std::string&, const std::string&) override {}
  void scanProgress(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void scanEnded(std::uint32_t, std::uint32_t clean, std::uint32_t infected, std::uint32_t notScanned) override {
    if (ended_) ended_({clean, infected, notScanned});
  }
  bool tellsItsOwnEnd() const override { return true; }

 private:
  std::function<void(const ScheduledScanSummary&)> ended_;
};

// Scheduled scans run on the on-demand road: the same walk, queue, workers and one line per file.
class OnDemandScheduledScans final : public ScheduledScanStarter {
 public:
  explicit OnDemandScheduledScans(PembrixVaktor& controller) : controller_(controller) {}
  void scanPaths(std::vector<std::string> paths, std::function<void(const ScheduledScanSummary&)> ended) override {
    controller_.scanPaths(std::move(paths), std::make_shared<ScheduledScanObserver>(std::move(ended)));
  }

 private:
  PembrixVaktor& controller_;
};

std::int64_t wallClockSeconds() { return wallClockNanos() / 1'000'000'000; }

}  // namespace

std::string PembrixVaktor::scheduledScanLastRunPath() { return logFolder() + "/scheduled-scan-last-run"; }

void PembrixVaktor::makeTimekeeping() {
  scanScheduler_ = std::make_unique<ScanScheduler>(scheduledScanLastRunPath(), platform_.log);
  MutexLock lock(timekeepingLock_);
  scheduledScanStarter_ = std::make_shared<OnDemandScheduledScans>(*this);
}

void PembrixVaktor::setScheduledScanStarter(std::unique_ptr<ScheduledScanStarter> starter) {
  MutexLock lock(timekeepingLock_);
  scheduledScanStarter_ = std::move(starter);
}

void PembrixVaktor::timekeepingLoop() {
  for (;;) {
    timekeepingTick(wallClockSeconds());
    // Real minutes, whatever sleeper the rest of the agent is given: this thread's waits are
    // not the design's one-second steps, and its work is tested through timekeepingTick.
    MutexLock lock(timekeepingLock_);
    timekeepingWake_.waitUntil(lock, std::chrono::steady_clock::now() + kTickInterval,
                               [this]() PEMBRIX_REQUIRES(timekeepingLock_) { return ageWanted_; });
  }
}

void PembrixVaktor::wakeTimekeeping() {
  MutexLock lock(timekeepingLock_);
  ageWanted_ = true;
  timekeepingWake_.signal();
}

void PembrixVaktor::timekeepingTick(std::int64_t now) {
  bool ageDue;
  {
    MutexLock lock(timekeepingLock_);
    ageDue = ageWanted_ || !lastAgeCheck_ || now - *lastAgeCheck_ >= kAgeInterval || now < *lastAgeCheck_;
    ageWanted_ = false;
  }
  // Whether the definitions changed is looked at when their age is.
  quarantineRescanCheck(now, ageDue);
  scheduledScanIfDue(now);
  automaticUpdateIfDue(now);
  if (ageDue) refreshDefinitionsAge(now);
}

// ---- scheduled scans

void PembrixVaktor::scheduledScanIfDue(std::int64_t now) {
  std::vector<std::string> watched;
  if (auto list = getWatchList()) {
    const auto volumes = volumesFolders();
    for (const auto& folder : list->watchedFolderList) {
      // The volumes folders are watched for mounts, not scanned whole.
      if (std::find(volumes.begin(), volumes.end(), folder) == volumes.end()) watched.push_back(folder);
    }
  }
  auto paths = scanScheduler_->takeDueRun(now, watched);
  if (!paths) return;
  std::shared_ptr<ScheduledScanStarter> starter;
  {
    MutexLock lock(timekeepingLock_);
    starter = scheduledScanStarter_;
  }
  platform_.log.log("Scheduled scan: " + std::to_string(paths->size()) + " folders");
  starter->scanPaths(std::move(*paths), [this](const ScheduledScanSummary& summary) {
    const std::string text = scheduledScanSummaryText(summary, platform_.strings);
    platform_.log.log(text);
    displayGrowlDialogWithTitleAndDescription(summary.infected > 0 ? kFoundKind : kStatusKind, text, "scheduled-scan");
  });
}

// ---- automatic updates

void PembrixVaktor::readTimedWork() {
  ScanScheduleSettings schedule;
  auto repeat = vaktorPrefs_.stringValue("ScheduledScan").value_or("off");
  if (repeat == "daily") {
    schedule.repeat = ScanScheduleSettings::Repeat::daily;
  } else if (repeat == "weekly") {
    schedule.repeat = ScanScheduleSettings::Repeat::weekly;
  } else if (repeat != "off" && !repeat.empty()) {
    warnAboutPreferences("The preference ScheduledScan (\"" + safeText(repeat) +
                             "\") is none of off, daily and weekly; no scan is scheduled",
                         "Scheduled scan \"" + safeText(repeat) + "\" is none of off, daily and weekly");
  }
  if (auto time = vaktorPrefs_.stringValue("ScheduledScanTime")) {
    int hour = -1, minute = -1;
    if (time->size() == 5 && (*time)[2] == ':' && std::isdigit(static_cast<unsigned char>((*time)[0])) &&
        std::isdigit(static_cast<unsigned char>((*time)[1])) && std::isdigit(static_cast<unsigned char>((*time)[3])) &&
        std::isdigit(static_cast<unsigned char>((*time)[4]))) {
      hour = std::stoi(time->substr(0, 2));
      minute = std::stoi(time->substr(3, 2));
    }
    if (hour >= 0 && hour < 24 && minute >= 0 && minute < 60) {
      schedule.hour = hour;
      schedule.minute = minute;
    } else {
      platform_.log.log("The preference ScheduledScanTime (\"" + safeText(*time) + "\") is no time HH:MM; using 12:00");
    }
  }
  if (auto weekday = vaktorPrefs_.object("ScheduledScanWeekday")) {
    if (weekday->is_number_integer() && weekday->get<std::int64_t>() >= 0 && weekday->get<std::int64_t>() <= 6) {
      schedule.weekday = static_cast<int>(weekday->get<std::int64_t>());
    } else {
      platform_.log.log("The preference ScheduledScanWeekday is no day 0 (Sunday) to 6; using Monday");
    }
  }
  if (auto folders = vaktorPrefs_.object("ScheduledScanFolders"); folders && folders->is_array()) {
    for (const auto& folder : *folders) {
      if (folder.is_string() && !folder.get<std::string>().empty()) {
        schedule.folders.push_back(expandTilde(folder.get<std::string>()));
      }
    }
  }
  scanScheduler_->setSettings(schedule);

  int hours = 0;
  if (auto value = vaktorPrefs_.object("AutoUpdateHours")) {
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
        value->get<std::int64_t>() <= kMaxAutoUpdateHours) {
      hours = static_cast<int>(value->get<std::int64_t>());
    } else {
      platform_.log.log("The preference AutoUpdateHours is no number of hours from 0 to " +
                        std::to_string(kMaxAutoUpdateHours) + "; no automatic update runs");
    }
  }
  // Only the folder whose own clamd this agent runs: a system clamd or another machine's is
  // kept by its own updater, and test signatures are replaced only when the user asks.
  std::optional<std::string> refusal;
  std::optional<std::string> updater = freshclamPATH();
  if (!clamPATH_) {
    refusal = "no ClamAV folder is set";
  } else if (engine_.clamdConfInUse() != ClamavTools::clamdConfIn(*clamPATH_)) {
    refusal = "the clamd in use is not the ClamAV folder's own; its own updater keeps it";
  } else if (testOnlyDefinitions_) {
    refusal = "the ClamAV folder holds the test signatures only";
  } else if (!updater || !isReadableFile(*updater)) {
    refusal = "the ClamAV folder has no freshclam";
  }
  if (hours > 0 && refusal) platform_.log.log("No automatic virus definitions updates: " + *refusal);
  MutexLock lock(timekeepingLock_);
  autoUpdateHours_ = hours;
  autoUpdateRefusal_ = refusal;
  // A new reading asks the age again (another clamd, other definitions).
  ageWanted_ = true;
  timekeepingWake_.signal();
}

std::optional<std::string> PembrixVaktor::automaticUpdateRefusal() const {
  MutexLock lock(timekeepingLock_);
  return autoUpdateRefusal_;
}

int PembrixVaktor::automaticUpdateHours() const {
  MutexLock lock(timekeepingLock_);
  return autoUpdateHours_;
}

void PembrixVaktor::automaticUpdateIfDue(std::int64_t now) {
  {
    MutexLock lock(timekeepingLock_);
    if (autoUpdateHours_ <= 0 || autoUpdateRefusal_) return;
    // The first at the first tick after the reading, then every N hours of this run.
    if (lastAutoUpdate_ && now >= *lastAutoUpdate_ && now - *lastAutoUpdate_ < autoUpdateHours_ * kHour) return;
    if (definitionsUpdateRunning()) return;
    lastAutoUpdate_ = now;
  }
  platform_.log.log("Automatic virus definitions update");
  (void)startDefsUpdate(/*automatic=*/true);
}

// ---- the definitions' age

void PembrixVaktor::refreshDefinitionsAge(std::int64_t now) {
  auto reply = engine_.definitionsVersion();
  std::optional<ClamdVersion> version = reply ? parseClamdVersion(*reply) : std::nullopt;
  mainMenu_.setDefinitionsAge(definitionsAgeWords(version, now, platform_.strings));
  bool tell = false;
  int days = 0;
  {
    MutexLock lock(timekeepingLock_);
    lastAgeCheck_ = now;
    if (version && version->builtAt) {
      days = definitionsAgeInDays(*version->builtAt, now);
      tell = days > kOldDefinitionsDays &&
             (!oldDefinitionsTold_ || now - *oldDefinitionsTold_ >= kDay || now < *oldDefinitionsTold_);
      if (tell) oldDefinitionsTold_ = now;
    }
  }
  if (!tell) return;
  std::string text = platform_.strings.text(
      "DEFS_OLD", "The virus definitions are %d days old. Choose Update Virus Definitions in the menu.");
  if (auto at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(days));
  platform_.log.log(text);
  displayGrowlDialogWithTitleAndDescription(kErrorKind, text, "definitions-old");
}

}  // namespace pembrix
