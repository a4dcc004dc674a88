// SPDX-License-Identifier: GPL-2.0-or-later
#include "controller/RoomHosts.h"

#include "controller/PembrixVaktor.h"
#include "controller/ScanRequests.h"
#include "queue/Dispatcher.h"
#include "scanner/QuarantineIndex.h"
#include "statusmenu/StatusMenu.h"
#include "watcher/CatchUp.h"

namespace pembrix {

// ---- the scan workers' host

Dispatcher& ControllerScanHost::theDispatcher() { return controller_.theDispatcher(); }
Platform& ControllerScanHost::platform() { return controller_.platform(); }
void ControllerScanHost::modifyScannerCountBy(std::int32_t delta) { controller_.modifyScannerCountBy(delta); }
bool ControllerScanHost::clamdStillAlive() { return controller_.engine().clamdStillAlive(); }
bool ControllerScanHost::recoverFromCrashedClamd() { return controller_.engine().recoverFromCrashedClamd(); }
ScanHost::HungEngine ControllerScanHost::restartHungClamd() { return controller_.engine().restartHungClamd(); }
void ControllerScanHost::noEnginePanic() { controller_.noEnginePanic(); }
std::optional<std::string> ControllerScanHost::untrustedEngineReason() {
  return controller_.engine().untrustedEngineReason();
}
bool ControllerScanHost::engineIsRemote() { return controller_.engine().isRemote(); }
ScanHost::RemoteWait ControllerScanHost::awaitRemoteClamd() { return controller_.engine().awaitRemoteClamd(); }
bool ControllerScanHost::engineUnreachable() { return controller_.engine().engineUnreachable(); }
bool ControllerScanHost::holdWhileEngineUnreachable(const std::vector<std::string>& files) {
  return controller_.engine().holdWhileEngineUnreachable(files);
}
std::vector<std::string> ControllerScanHost::awaitEngineReturn(const std::function<bool()>& stop) {
  return controller_.engine().awaitEngineReturn(stop);
}
bool ControllerScanHost::displayGrowlDialogWithTitleAndDescription(int kind, const std::string& description) {
  return controller_.displayGrowlDialogWithTitleAndDescription(kind, description);
}
std::string ControllerScanHost::theTempDirToWatch() { return controller_.theTempDirToWatch(); }
InfectionReports& ControllerScanHost::infectionReports() { return controller_.infectionReports(); }
ScanRetries& ControllerScanHost::scanRetries() { return controller_.scanRetries(); }
void ControllerScanHost::batchTaken(const std::vector<std::string>& paths) {
  controller_.catchUp().taken(paths);
  controller_.scanRequests().taken(paths);
}
void ControllerScanHost::batchAnswered(const std::vector<std::string>& paths) {
  controller_.scanRequests().answered(paths);
  controller_.catchUp().answered(paths);
}
void ControllerScanHost::fileAnswered(const std::string& path, FileVerdict verdict, const std::string& line) {
  controller_.scanRequests().fileAnswered(path, verdict, line);
}
// A stored file of the index stays where it is whatever the action mode and quarantine folder are now.
bool ControllerScanHost::keepInPlace(const std::string& path) {
  return controller_.scanRequests().keepInPlace(path) || controller_.quarantineIndex().isStored(path);
}
QuarantineIndex* ControllerScanHost::quarantineIndex() { return &controller_.quarantineIndex(); }
// Noted like a new change, so the watermark waits for the retry's result too.
void ControllerScanHost::queueAgain(const std::string& path) { controller_.queueChange(path, ReadyWhen::sizeStable); }
void ControllerScanHost::queueChanged(const std::string& path) {
  controller_.queueChange(path, ReadyWhen::writerClosed);
}

// ---- the watcher's host

Platform& ControllerWatcherHost::platform() { return controller_.platform(); }
std::shared_ptr<const WatchList> ControllerWatcherHost::watchList() { return controller_.getWatchList(); }
// Every logger line is a close after writing or a move into place.
void ControllerWatcherHost::queuePath(const std::string& path) {
  controller_.queueChange(path, ReadyWhen::writerClosed);
}
void ControllerWatcherHost::folderArrived(const std::string& path) { controller_.catchUp().folderArrived(path); }
void ControllerWatcherHost::loggerOutput() { controller_.catchUp().loggerOutput(); }
bool ControllerWatcherHost::loggerSaid(std::string_view line) { return controller_.catchUp().loggerSaid(line); }
void ControllerWatcherHost::loggerEnded() { controller_.catchUp().loggerEnded(); }
void ControllerWatcherHost::stopWatcher() { controller_.stopWatcher(); }
void ControllerWatcherHost::notify(int kind, const std::string& description) {
  controller_.displayGrowlDialogWithTitleAndDescription(kind, description);
}
void ControllerWatcherHost::notWatchingBecause(const std::string& reason) {
  controller_.mainMenu().setNotWatchingReason(reason);
}

// ---- the status menu's host

void ControllerMenuHost::startWatcher() { controller_.startWatcher(); }
void ControllerMenuHost::stopWatcher() { controller_.stopWatcher(); }
void ControllerMenuHost::restartWatcher() { controller_.restartWatcher(); }
void ControllerMenuHost::abortScans() { controller_.abortScans(); }
void ControllerMenuHost::updateVirusDefs() { controller_.updateVirusDefs(); }
void ControllerMenuHost::openApp() { controller_.openApp(); }
void ControllerMenuHost::openPrefs() { controller_.openPrefs(false); }
void ControllerMenuHost::openQuarantine() { controller_.openPrefs(false, "Quarantine"); }
void ControllerMenuHost::quitFromMenu() { controller_.quitFromMenu(); }
ConditionLock& ControllerMenuHost::throbberLock() { return controller_.throbberLock(); }
std::int32_t ControllerMenuHost::scannerCount() const { return controller_.scannerCount(); }
void ControllerMenuHost::modifyScannerCountBy(std::int32_t delta) { controller_.modifyScannerCountBy(delta); }
std::optional<std::string> ControllerMenuHost::updateLog() const { return controller_.updateLog(); }

}  // namespace pembrix
