// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up, threads and the lifecycle of watching.
#include "controller/PembrixVaktor.h"

#include "controller/ScanRequests.h"
#include "controller/RoomHosts.h"
#include "controller/ScanSchedule.h"

#include "platform/Application.h"
#include "platform/DesktopBus.h"
#include "platform/Dialogs.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Mounts.h"
#include "platform/Panels.h"
#include "platform/Preferences.h"
#include "platform/Process.h"
#include "platform/Strings.h"
#include "platform/UiThread.h"
#include "queue/Dispatcher.h"
#include "scanner/QuarantineIndex.h"
#include "scanner/ScanWorker.h"
#include "statusmenu/MenuStates.h"
#include "statusmenu/StatusMenu.h"
#include "watcher/CatchUp.h"
#include "watcher/Watcher.h"
#include "text/ScanLogLine.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>

namespace pembrix {

PembrixVaktor::PembrixVaktor(Platform& platform, RoomFactory& rooms, StatusMenu& mainMenu)
    : platform_(platform),
      mainMenu_(mainMenu),
      scanHost_(std::make_unique<ControllerScanHost>(*this)),
      watcherHost_(std::make_unique<ControllerWatcherHost>(*this)),
      menuHost_(std::make_unique<ControllerMenuHost>(*this)),
      theDispatcher_(std::make_unique<Dispatcher>(platform.log, platform.sleeper)),
      infectionReports_(std::make_unique<InfectionReports>(
          platform,
          [this](int kind, const std::string& description, const std::string& replaceTag, NotificationButtons buttons) {
            return displayGrowlDialogWithTitleAndDescription(kind, description, replaceTag, {}, std::move(buttons));
          })),
      quarantineIndex_(std::make_unique<QuarantineIndex>(QuarantineIndex::defaultFile(), platform.log)),
      vaktorPrefs_(platform.prefs),
      engine_(platform, Engine::Notices{[this](const std::string& words) { mainMenu_.setEngineWarning(words); },
                                        [this](const std::string& words) {
                                          displayGrowlDialogWithTitleAndDescription(kNotScannedKind, words);
                                        }}) {
  infectionReports_->setQuarantineIndex(quarantineIndex_.get());
  infectionReports_->setQuarantineManager([this] { return openPrefs(false, "Quarantine"); });
  firstPatientScanner_ = rooms.makeScanWorker(*scanHost_);
  firstPatientScanner_->setMyName("firstPatientScanner");
  secondPatientScanner_ = rooms.makeScanWorker(*scanHost_);
  secondPatientScanner_->setMyName("secondPatientScanner");
  gfsLogger_ = rooms.makeWatcher();
  publishWatchList(std::make_shared<WatchList>());
  makeCatchUp();
  makeScanRequests();
  makeTimekeeping();
}

PembrixVaktor::~PembrixVaktor() = default;

void PembrixVaktor::applicationDidFinishLaunching() {
  startDetachedThread("throbber", [this] { mainMenu_.mainLoop(*menuHost_); });
  startDetachedThread("dispatcher", [this] { theDispatcher_->mainLoop(); });
  startDetachedThread("firstScanner", [this] { firstPatientScanner_->mainLoop(); });
  startDetachedThread("secondScanner", [this] { secondPatientScanner_->mainLoop(); });
  startDetachedThread("catchUp", [this] { catchUp_->run(); });

  const auto& strings = platform_.strings;
  texts_.growlFound = strings.text("FOUND", "");
  texts_.growlRemoved = strings.text("REMOVED", "");
  texts_.growlQuarantined = strings.text("QUARANTINED", "");
  texts_.notScannedWhole = strings.text("NOT_SCANNED_WHOLE", "");
  texts_.notScanned = strings.text("NOT_SCANNED", "");
  texts_.onDemand = strings.text("SCANNED_ON_REQUEST", "Scanned on request");
  texts_.updateSuccessful = strings.text("SUCCESSFUL", "");
  texts_.alreadyUpToDate = strings.text("ALREADY_UP_TO_DATE", "");
  texts_.unknownError = strings.text("UNKNOWN_ERROR", "");
  texts_.scanLogUnwritable = strings.text("SCAN_LOG_UNWRITABLE", "");
  // Results meanwhile wait in the log's memory; the user learns of it here, once per streak.
  platform_.log.whenUnwritable([this](const std::string& reason) {
    std::string text = texts_.scanLogUnwritable;
    size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, reason);
    displayGrowlDialogWithTitleAndDescription(kErrorKind, text);
  });
  // The freedesktop service needs no registration: the names of registrationDictionaryForGrowl
  // are what every post carries.

  setUpCompanionAndScripting();
  offerFileManagerScript();
  startWatcher();
  // After the first reading: a scheduled scan missed while the agent was not running is due now.
  startDetachedThread("schedule", [this] { timekeepingLoop(); });

  if (auto dock = vaktorPrefs_.stringValue("ShowDockIcon")) {
    std::string lower = *dock;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "true" || lower == "both") {
      int error = platform_.app.showDockIcon();
      if (error != 0) platform_.log.log("Could not bring the application to front. Error " + std::to_string(error));
    }
  }

  platform_.bus.observeControlSignals([this] { restartWatcher(); }, [this] { quit(); });
  startAfterSleep_ = false;
  platform_.bus.observeSleepAndWake([this] { goingToSleep(); }, [this] { wakingUp(); });
}

void PembrixVaktor::startWatcher() {
  if (!readPrefs()) {
    showPreferenceWarnings();
    displayDialog("noEngineWindow");
    mainMenu_.enableMenuItems(kMenuPreparing);
    return;
  }
  setScanParameters();
  firstPatientScanner_->setMenuAndParams(scanAndUpdateParametersWithThrobber_);
  secondPatientScanner_->setMenuAndParams(scanAndUpdateParametersWithThrobber_);
  populateMenu();
  showPreferenceWarnings();
  if (!gfsLogger_->isWatching()) startWatcherThread();
}

void PembrixVaktor::startWatcherThread() {
  gfsLogger_->willStartLoop();
  startDetachedThread("watcher", [this] { gfsLogger_->mainLoop(*watcherHost_); });
}

// The watcher is stopped first, and only then are the mounts, the menu and the folder list it
// worked with taken down. startWatcher builds the state up again.
void PembrixVaktor::stopWatcher() {
  gfsLogger_->stopWatching();
  // Changes from here on are not reported; the next start of watching looks for them.
  catchUp_->loggerEnded();
  if (observingMounts_) {
    platform_.mounts.stop();
    observingMounts_ = false;
  }
  mainMenu_.clearMenu();
  watchedFolderList_.clear();
  // A new list replaces the old one instead of the old one being emptied, because other threads
  // may still be reading the one they got from getWatchList. Only checkSubDirs is carried over.
  auto snapshot = std::make_shared<WatchList>();
  snapshot->checkSubDirs = checkSubDirs_;
  publishWatchList(std::move(snapshot));
  scanAndUpdateParametersWithThrobber_.reset();
}

void PembrixVaktor::restartWatcher() {
  platform_.log.log("restartWatcher");
  // When nothing is being watched, the stop is skipped, so this also starts watching after an
  // earlier start found no engine.
  if (gfsLogger_->isWatching()) stopWatcher();
  startWatcher();
}

void PembrixVaktor::abortScans() {
  // First: the requests' files then have their "aborted" lines, not a killed batch's silence.
  const std::unordered_set<std::string> told = scanRequests_->abortAll();
  // The watched files the abort takes off the queue are not scanned, and their lines say so.
  const std::vector<std::string> dropped = theDispatcher_->abortScans();
  const std::string stamp = scanLogStamp();
  for (const std::string& path : dropped) {
    if (!told.contains(path)) printScanLine(platform_.log, stamp, path, kAbortedByUserWords, LineKind::notScanned);
  }
  catchUp_->forgetPending();
  // Only this agent's own clients: their batches then end with what they printed.
  for (ScanWorker* worker : {firstPatientScanner_.get(), secondPatientScanner_.get()}) {
    worker->killRunningScan();
  }
}

void PembrixVaktor::goingToSleep() {
  if (gfsLogger_->isWatching()) {
    platform_.log.log("We're currently watching for changes, so stop and then register to know when we wake up again");
    stopWatcher();
    // Set only if watching was under way, so waking up does not start watching that was off before
    // the sleep.
    startAfterSleep_ = true;
  }
  platform_.log.log("Nighty night!");
}

void PembrixVaktor::wakingUp() {
  platform_.log.log("Wakey wakey!");
  // The flag is cleared after use, so a second wake-up without a sleep in between only writes its
  // log line.
  if (startAfterSleep_) {
    startWatcher();
    startAfterSleep_ = false;
  }
}

void PembrixVaktor::quit() {
  platform_.log.log("Quitting: no further events are taken and this agent's own scans are ended");
  if (gfsLogger_->isWatching()) stopWatcher();
  platform_.bus.stopObservingControlSignals();
  // Our own clamdscan children only, by PID; no new one is started after this.
  for (ScanWorker* worker : {firstPatientScanner_.get(), secondPatientScanner_.get()}) worker->endForQuit();
  // A relaunch's next run adopts our clamd as its own; any other end takes it along.
  if (platform_.app.terminationRequested()) {
    platform_.log.log("Relaunching: the agent's own clamd is left to the next run");
  } else {
    engine_.endOwnClamd();
  }
  removeWorkingFolder();
  platform_.bus.postSignal("PembrixVaktorHasQuit", "PembrixVaktor");
  // The logger has ended: the next start looks for what changes after this moment.
  catchUp_->flush();
  platform_.app.exitNow(0);
  std::abort();  // exitNow does not return; this tells compilers that cannot see it
}

void PembrixVaktor::quitFromMenu() {
  // quit does not return, so the dialog below is reached only while a scan runs.
  if (scannerCount() <= 0) quit();
  // Ending a running scan leaves its files to the next start: the user says so first.
  Dialogs& dialogs = platform_.dialogs;
  // Any button closes the dialog, but only quitButton ends the agent; with any other the scan goes
  // on. The dialog is closed first because nothing after quit would run.
  int id = dialogs.showDialog("QuitDialog", "", [this, &dialogs](const std::string& button, bool, int dialogId) {
    dialogs.closeDialog(dialogId);
    if (button == "quitButton") quit();
  });
  // A negative id means no dialog appeared, and without this fallback the menu's quit would do
  // nothing.
  if (id < 0) {
    platform_.log.log("Cannot show the quit confirmation; quitting while a scan runs");
    quit();
  }
}

void PembrixVaktor::applicationWillTerminate() { quit(); }

// The count changes while the throbber's mutex is held, so a thread that checks it under that
// mutex before waiting cannot miss the signal. throbberLock_ is taken before scannerCountLock_;
// taking them the other way round elsewhere could deadlock.
void PembrixVaktor::modifyScannerCountBy(std::int32_t delta) {
  MutexLock throbber(throbberLock_.mutex);
  {
    MutexLock count(scannerCountLock_);
    scannerCount_.fetch_add(delta);
  }
  throbberLock_.condition.signal();
}

// Can be called off the UI thread, as performDefsUpdate does; the name is copied because the
// caller may be gone when the panel is shown.
void PembrixVaktor::displayDialog(const std::string& panelName) {
  Panels& panels = platform_.panels;
  platform_.ui.post([&panels, panelName] { panels.displayDialog(panelName); });
}

// The returned pointer keeps its list alive after the lock is released, even if a newer list is
// published meanwhile.
std::shared_ptr<const WatchList> PembrixVaktor::getWatchList() const {
  MutexLock lock(watchListLock_);
  return publishedWatchList_;
}

// Hand over a finished list: readers use it without a lock, so it must not be changed afterwards.
void PembrixVaktor::publishWatchList(std::shared_ptr<const WatchList> list) {
  MutexLock lock(watchListLock_);
  publishedWatchList_ = std::move(list);
}

}  // namespace pembrix
