// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's controller: owns the scan queue, the two scan workers, the watcher and the clamd
// channel, and the lifecycle of watching. One instance, created at start-up, never destroyed
// before the process exits.
//
// Lock order: the Throbber's update region, then throbberLock, then scannerCountLock;
// watchListLock, toolsLock and timekeepingLock are taken alone (the engine's locks: see Engine.h). No lock is held while calling into a room.
#pragma once

#include "controller/Engine.h"
#include "watcher/WatchList.h"
#include "platform/Files.h"
#include "platform/NotificationKinds.h"
#include "platform/Notifications.h"
#include "platform/Platform.h"
#include "platform/Threads.h"
#include "scanner/InfectionReports.h"
#include "scanner/ScanHost.h"
#include "scanner/ScanParameters.h"
#include "scanner/ScanRetries.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pembrix {

class CatchUp;
struct RequestCounts;
class ScanRequestObserver;
class ScanRequests;
class ScanRequestsHost;
class ScanScheduler;
class ScheduledScanStarter;
enum class UpdateFailure;
class CatchUpHost;
class Dispatcher;
class MenuHost;
class WatcherHost;
class ExclusionPatterns;
class PembrixVaktor;
class QuarantineIndex;
struct QuarantineHandlers;
class ScanWorker;
class StatusMenu;
class Watcher;

// Makes the controller's long-lived rooms; tests hand in fakes.
class RoomFactory {
 public:
  virtual ~RoomFactory() = default;
  // `host` outlives the worker.
  virtual std::unique_ptr<ScanWorker> makeScanWorker(ScanHost& host) = 0;
  virtual std::unique_ptr<Watcher> makeWatcher() = 0;
};

class PembrixVaktor {
 public:
  // `mainMenu` is the status menu made with the user interface; it outlives the controller.
  PembrixVaktor(Platform& platform, RoomFactory& rooms, StatusMenu& mainMenu);
  ~PembrixVaktor();
  PembrixVaktor(const PembrixVaktor&) = delete;
  PembrixVaktor& operator=(const PembrixVaktor&) = delete;

  // ---- lifecycle (main thread unless said otherwise)
  void applicationDidFinishLaunching();
  void startWatcher();
  void stopWatcher();  // also from the watcher thread, through the UI thread
  void restartWatcher();
  void abortScans();
  // Stops taking events, ends this agent's own clamdscan children and the clamd it launched (an
  // adopted one is left running), removes a working folder of its own, and exits with status 0.
  [[noreturn]] void quit();
  // The menu's Quit: while a scan runs, the user confirms first.
  void quitFromMenu();
  void goingToSleep();
  void wakingUp();
  [[noreturn]] void applicationWillTerminate();
  // Any thread.
  void modifyScannerCountBy(std::int32_t delta) PEMBRIX_EXCLUDES(scannerCountLock_);
  // Any thread: shows the panel on the user-interface thread.
  void displayDialog(const std::string& panelName);

  ConditionLock& throbberLock() { return throbberLock_; }
  Mutex& scannerCountLock() { return scannerCountLock_; }
  std::int32_t scannerCount() const { return scannerCount_.load(); }
  Dispatcher& theDispatcher() { return *theDispatcher_; }
  InfectionReports& infectionReports() { return *infectionReports_; }
  // The record of the agent's moves and of the files the user restored. Any thread.
  QuarantineIndex& quarantineIndex() { return *quarantineIndex_; }
  // The catch-up after gaps in watching (watermark and walks). Any thread.
  CatchUp& catchUp() { return *catchUp_; }
  // A changed path from the logger (or one to scan again): noted for the watermark and handed to
  // the scan queue with its way to readiness. Watcher thread, scan workers.
  void queueChange(const std::string& path, ReadyWhen when);
  // Scans on demand (ScanRequests.h). Any thread.
  ScanRequests& scanRequests() { return *scanRequests_; }
  // The one entry of a scan on demand, for the bus and for the agent's own callers: see
  // ScanRequests::scanPaths.
  std::uint32_t scanPaths(std::vector<std::string> paths, std::shared_ptr<ScanRequestObserver> observer);
  // At the first start for this user: "Scan with PembrixVaktor" in Files' scripts folder.
  void offerFileManagerScript();
  // A request ended: its summary notification. Any thread.
  void onDemandEnded(const RequestCounts& counts);
  // Where the watermark is kept: the agent's state folder.
  static std::string watermarkPath();
  ScanRetries& scanRetries() { return scanRetries_; }
  Platform& platform() { return platform_; }
  StatusMenu& mainMenu() { return mainMenu_; }
  // The controller as the rooms' host (RoomHosts.h).
  ScanHost& scanHost() { return *scanHost_; }
  WatcherHost& watcherHost() { return *watcherHost_; }
  MenuHost& menuHost() { return *menuHost_; }

  // ---- preferences and scan parameters (main thread)
  [[nodiscard]] bool readPrefs() PEMBRIX_EXCLUDES(toolsLock_);
  void setScanParameters();
  // What this reading does with infected files, and the quarantine folder while quarantining.
  InfectedAction infectedAction() const { return infectedAction_; }
  std::string quarantineFolder() const { return quarantineFolder_; }
  // The update log ("PathToUpdateLog"), or none. Any thread.
  std::optional<std::string> updateLog() const PEMBRIX_EXCLUDES(toolsLock_);
  std::optional<std::string> freshclamPATH() const PEMBRIX_EXCLUDES(toolsLock_);
  std::shared_ptr<const ScanParameters> scanParameters() const { return scanAndUpdateParametersWithThrobber_; }
  // The working folder (private to the user) and its "Throbber" folder; empty before a reading
  // got past the engine check.
  std::string theTempDirToWatch() const { return theTempDirToWatch_; }
  std::string theThrobberTempDir() const { return theThrobberTempDir_; }
  // The ClamAV folder ("PathToClamav") and its client, as the last reading found them.
  std::optional<std::string> clamPATH() const { return clamPATH_; }
  std::optional<std::string> clamScanPATH() const { return clamScanPATH_; }

  // ---- scan engine: finding, starting, restarting clamd, its socket and limits
  Engine& engine() { return engine_; }

  // ---- watch list and mounted volumes (main thread)
  void populateMenu();
  void addToWatchListWithSubdirs(const std::string& path, bool watchSubdirs);
  // The lists as populateMenu built them; main thread only (the watcher reads getWatchList).
  const std::vector<std::string>& getWatchedFolderList() const { return watchedFolderList_; }
  const std::map<std::string, bool>& getCheckSubDirs() const { return checkSubDirs_; }
  // The current snapshot; the watcher's filter takes it per chunk. Any thread.
  std::shared_ptr<const WatchList> getWatchList() const PEMBRIX_EXCLUDES(watchListLock_);
  void newVolumeAppeared(const std::string& mountPoint);

  // ---- definitions update
  // Main thread: starts one freshclam run on a thread of its own and returns; while one runs, a
  // further request is refused, and a notification says so (a beep when none can be posted).
  void updateVirusDefs();
  // Starts one freshclam run unless one runs (answers false then). Any thread. An automatic
  // update tells no "already up to date".
  bool startDefsUpdate(bool automatic);
  // The update thread's body: runs freshclam, tells the outcome, ends the update state.
  void performDefsUpdate(bool automatic = false);
  // From a request's start of the update state until it has ended. Any thread.
  bool definitionsUpdateRunning() const { return defsUpdateRunning_.load(); }

  // ---- timed work: scheduled scans, automatic updates, the definitions' age (Timekeeping.cpp)
  // The seam to the on-demand road for scheduled scans; replaces the one made at construction.
  void setScheduledScanStarter(std::unique_ptr<ScheduledScanStarter> starter) PEMBRIX_EXCLUDES(timekeepingLock_);
  ScanScheduler& scanScheduler() { return *scanScheduler_; }
  // Where the scheduled scan's last run is kept: the state folder, beside the watermark.
  static std::string scheduledScanLastRunPath();
  // One round of the schedule thread at `now` (seconds since the epoch): a due scheduled scan,
  // a due automatic update, and the definitions' age when asked for or an hour old. Any thread.
  void timekeepingTick(std::int64_t now) PEMBRIX_EXCLUDES(timekeepingLock_);
  // Asks the definitions' age of clamd and shows it; tells when older than a week, at most once
  // a day. Any thread, not the user-interface thread (one exchange with clamd).
  void refreshDefinitionsAge(std::int64_t now) PEMBRIX_EXCLUDES(timekeepingLock_);
  // Whether automatic updates run for the ClamAV folder of the last reading, and if not, why.
  std::optional<std::string> automaticUpdateRefusal() const PEMBRIX_EXCLUDES(timekeepingLock_);
  int automaticUpdateHours() const PEMBRIX_EXCLUDES(timekeepingLock_);

  // ---- notifications (any thread)
  // Answers whether the notification was sent; never waits for the server. A notification
  // with a `replaceTag` takes the place of the last one with that tag; `onFailure` runs on the
  // notification service's thread when the server turns a sent notification down. `buttons`
  // reach a server that draws actions only.
  bool displayGrowlDialogWithTitleAndDescription(int kind, const std::string& description,
                                                 const std::string& replaceTag = {},
                                                 std::function<void()> onFailure = {},
                                                 NotificationButtons buttons = {});
  std::map<std::string, std::vector<std::string>> registrationDictionaryForGrowl() const;
  void noEnginePanic();

  // ---- companion and scripting (main thread)
  // At launch: offers restartWatchingViaAS on the session bus and connects noEngineWindow's
  // buttons (openAppFromErrorButton, openPrefsButton).
  void setUpCompanionAndScripting();
  // ---- the quarantine (Quarantine.cpp)
  // The quarantine's bus methods over its index.
  QuarantineHandlers quarantineHandlers();
  // What tells one set of definitions from another: the database part of clamd's VERSION
  // answer and the name, size and mtime of each file in the database folder. Any thread.
  std::string definitionsFingerprint();
  // Where the fingerprint the quarantine was last rescanned for is kept.
  static std::string definitionsSeenPath();
  // The schedule thread's part: when `look` (at start, hourly, after an update) finds other
  // definitions than the quarantine was last rescanned for, clamd is asked to reload and the
  // rescan comes at the first tick a minute later. Any thread.
  void quarantineRescanCheck(std::int64_t now, bool look) PEMBRIX_EXCLUDES(quarantineLock_);
  // Scans every stored file again, report-only, through the on-demand road; an item that is no
  // longer detected is flagged as a possible false positive, with one notification. Any thread.
  void rescanQuarantine();
  void openApp();
  void openAppFromError();
  // Launches the companion and, once it runs, asks it to open its preferences. The wait for it
  // runs off the main thread, for at most kCompanionWaitSeconds.
  // `page` is the object of "PembrixShouldOpenPrefs": "Quarantine" opens that page.
  // Answers false when the companion cannot be launched at all (after the beep).
  bool openPrefs(bool senderIsOpenPrefsButton, const std::string& page = "PembrixVaktor");
  std::string restartWatchingViaAS();
  // A second start's request: a notification that this agent runs, and its state.
  void showStatus();
  static constexpr int kCompanionWaitSeconds = 30;

  // Localized texts, fixed at launch.
  struct Texts {
    std::string growlFound, growlRemoved, growlQuarantined, updateSuccessful, alreadyUpToDate, unknownError,
        notScannedWhole, notScanned, scanLogUnwritable, onDemand;
  };
  const Texts& texts() const { return texts_; }

 private:
  // Set by updateVirusDefs on the main thread, cleared by the update thread as its last step.
  std::atomic<bool> defsUpdateRunning_{false};
  // The notification's words for a failed update: its reason, else freshclam's first error.
  std::string updateFailureText(UpdateFailure failure, const std::string& firstError, int exitStatus) const;
  // Main thread, once the companion runs (or never came up): posts "PembrixShouldOpenPrefs"
  // or beeps, then quits when the sender was openPrefsButton.
  void companionCameUp(bool running, bool senderIsOpenPrefsButton, const std::string& page = "PembrixVaktor");
  void publishWatchList(std::shared_ptr<const WatchList> list) PEMBRIX_EXCLUDES(watchListLock_);
  void makeCatchUp();
  void makeScanRequests();
  void startWatcherThread();

  Platform& platform_;
  StatusMenu& mainMenu_;

  std::unique_ptr<ScanHost> scanHost_;
  std::unique_ptr<WatcherHost> watcherHost_;
  std::unique_ptr<MenuHost> menuHost_;
  std::unique_ptr<Dispatcher> theDispatcher_;
  std::unique_ptr<InfectionReports> infectionReports_;
  std::unique_ptr<QuarantineIndex> quarantineIndex_;
  ScanRetries scanRetries_;
  std::unique_ptr<ScanWorker> firstPatientScanner_;
  std::unique_ptr<ScanWorker> secondPatientScanner_;
  std::unique_ptr<Watcher> gfsLogger_;
  std::unique_ptr<CatchUpHost> catchUpHost_;
  std::unique_ptr<CatchUp> catchUp_;
  std::unique_ptr<ScanRequestsHost> requestsHost_;
  std::unique_ptr<ScanRequests> scanRequests_;

  ConditionLock throbberLock_;
  Mutex scannerCountLock_ PEMBRIX_ACQUIRED_AFTER(throbberLock_.mutex);
  // Written under throbberLock and scannerCountLock; read without a lock by the animation loop.
  std::atomic<std::int32_t> scannerCount_{0};

  PreferenceStore& vaktorPrefs_;
  Engine engine_;

  // Main thread only: the watch list as populateMenu builds it.
  std::vector<std::string> watchedFolderList_;
  std::map<std::string, bool> checkSubDirs_;
  // The snapshot the watcher reads.
  mutable Mutex watchListLock_;
  std::shared_ptr<const WatchList> publishedWatchList_ PEMBRIX_GUARDED_BY(watchListLock_);

  Texts texts_;
  bool startAfterSleep_ = false;  // main thread
  bool observingMounts_ = false;  // main thread

  // Preference-derived fields; main thread unless guarded.
  std::optional<std::string> clamPATH_;
  std::optional<std::string> clamScanPATH_;
  std::string theTempDirToWatch_;
  std::string theThrobberTempDir_;
  bool useMultiscan_ = false;
  InfectedAction infectedAction_ = InfectedAction::report;
  std::string quarantineFolder_;  // while quarantining, else ""
  // "QuarantineFolder" as read, whether or not this reading quarantines: never watched.
  std::string quarantineFolderPreference_;
  // "ExcludePatterns" as read, and compiled once for the workers and the catch-up alike.
  std::vector<std::string> exclusionExpressions_;
  std::shared_ptr<const ExclusionPatterns> exclusions_;
  std::shared_ptr<const ScanParameters> scanAndUpdateParametersWithThrobber_;
  // A folder of our own (mkdtemp) used when the usual working folder is not private to us.
  std::optional<std::string> privateTempDirToWatch_;
  void prepareWorkingFolders();
  // The steps of readPrefs, in its order.
  void readToolPaths() PEMBRIX_EXCLUDES(toolsLock_);
  void noteTestOnlyDefinitions();
  // No ClamAV folder is set: a trusted running clamd is used with Debian's client, or else the
  // agent's own folder is prepared; the default preferences are written when there are none.
  void startWithoutClamavFolder() PEMBRIX_EXCLUDES(toolsLock_);
  // Email, multiscan, the bound for a growing file, and the exclusion patterns.
  void readScanChoices();
  void readLogChoices();
  // What is done with infected files, and the quarantine folder.
  void readInfectedAction();
  // Preferences that cannot be used, found by this reading: one line each (logged when found)
  // and their words in the tooltip. Main thread.
  std::vector<std::string> preferenceWarnings_;
  void warnAboutPreferences(const std::string& line, const std::string& words);
  void showPreferenceWarnings();
  // Documents already told to the user; one notification each while they stay unusable.
  std::vector<std::string> toldUnusableDocuments_;
  // This run seeded its own ClamAV folder with the test signatures; told once.
  bool seededTestSignatures_ = false;
  bool toldTestSignatures_ = false;
  void reportUnusableDocuments();
  // At quit: a working folder made for this run alone (mkdtemp) goes with it.
  void removeWorkingFolder();
  std::string chooseTheTempDirToWatch();

  // ---- timed work (Timekeeping.cpp)
  void makeTimekeeping();
  // Body of the schedule thread: a tick at once, then one a minute and whenever woken.
  void timekeepingLoop() PEMBRIX_EXCLUDES(timekeepingLock_);
  // The next tick comes now and asks for the definitions' age. Any thread.
  void wakeTimekeeping() PEMBRIX_EXCLUDES(timekeepingLock_);
  // The reading's part for timed work: the schedule, the automatic updates and whether they may
  // run. Main thread, after the engine has settled.
  void readTimedWork() PEMBRIX_EXCLUDES(timekeepingLock_);
  void automaticUpdateIfDue(std::int64_t now) PEMBRIX_EXCLUDES(timekeepingLock_);
  void scheduledScanIfDue(std::int64_t now) PEMBRIX_EXCLUDES(timekeepingLock_);
  std::unique_ptr<ScanScheduler> scanScheduler_;
  mutable Mutex timekeepingLock_;
  CondVar timekeepingWake_{timekeepingLock_};
  bool ageWanted_ PEMBRIX_GUARDED_BY(timekeepingLock_) = true;
  std::shared_ptr<ScheduledScanStarter> scheduledScanStarter_ PEMBRIX_GUARDED_BY(timekeepingLock_);
  int autoUpdateHours_ PEMBRIX_GUARDED_BY(timekeepingLock_) = 0;
  std::optional<std::string> autoUpdateRefusal_ PEMBRIX_GUARDED_BY(timekeepingLock_);
  std::optional<std::int64_t> lastAutoUpdate_ PEMBRIX_GUARDED_BY(timekeepingLock_);
  std::optional<std::int64_t> lastAgeCheck_ PEMBRIX_GUARDED_BY(timekeepingLock_);
  std::optional<std::int64_t> oldDefinitionsTold_ PEMBRIX_GUARDED_BY(timekeepingLock_);
  // The rescan of the quarantine after the definitions changed.
  mutable Mutex quarantineLock_;
  std::optional<std::int64_t> quarantineRescanAt_ PEMBRIX_GUARDED_BY(quarantineLock_);
  std::string definitionsPending_ PEMBRIX_GUARDED_BY(quarantineLock_);
  // The ClamAV folder holds the test signatures alone (set by the reading, main thread).
  bool testOnlyDefinitions_ = false;

  // The update tool and its log, read by the update thread.
  mutable Mutex toolsLock_;
  std::optional<std::string> freshclamPATH_ PEMBRIX_GUARDED_BY(toolsLock_);
  std::optional<std::string> updateLog_ PEMBRIX_GUARDED_BY(toolsLock_);
};

}  // namespace pembrix
