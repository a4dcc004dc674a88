// SPDX-License-Identifier: GPL-2.0-or-later
// The controller as each room's host: the narrow interfaces the scanner, the watcher and the
// status menu declare, implemented over PembrixVaktor. The rooms never see the controller.
#pragma once

#include "scanner/ScanHost.h"
#include "statusmenu/MenuHost.h"
#include "watcher/Watcher.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pembrix {

class PembrixVaktor;

class ControllerScanHost final : public ScanHost {
 public:
  explicit ControllerScanHost(PembrixVaktor& controller) : controller_(controller) {}
  Dispatcher& theDispatcher() override;
  Platform& platform() override;
  void modifyScannerCountBy(std::int32_t delta) override;
  bool clamdStillAlive() override;
  bool recoverFromCrashedClamd() override;
  HungEngine restartHungClamd() override;
  void noEnginePanic() override;
  std::optional<std::string> untrustedEngineReason() override;
  bool engineIsRemote() override;
  RemoteWait awaitRemoteClamd() override;
  bool engineUnreachable() override;
  bool holdWhileEngineUnreachable(const std::vector<std::string>& files) override;
  std::vector<std::string> awaitEngineReturn(const std::function<bool()>& stop) override;
  bool displayGrowlDialogWithTitleAndDescription(int kind, const std::string& description) override;
  std::string theTempDirToWatch() override;
  InfectionReports& infectionReports() override;
  ScanRetries& scanRetries() override;
  void batchTaken(const std::vector<std::string>& paths) override;
  void batchAnswered(const std::vector<std::string>& paths) override;
  void fileAnswered(const std::string& path, FileVerdict verdict, const std::string& line) override;
  bool keepInPlace(const std::string& path) override;
  QuarantineIndex* quarantineIndex() override;
  void queueAgain(const std::string& path) override;
  void queueChanged(const std::string& path) override;

 private:
  PembrixVaktor& controller_;
};

class ControllerWatcherHost final : public WatcherHost {
 public:
  explicit ControllerWatcherHost(PembrixVaktor& controller) : controller_(controller) {}
  Platform& platform() override;
  std::shared_ptr<const WatchList> watchList() override;
  void queuePath(const std::string& path) override;
  void folderArrived(const std::string& path) override;
  void loggerOutput() override;
  bool loggerSaid(std::string_view line) override;
  void loggerEnded() override;
  void stopWatcher() override;
  void notify(int kind, const std::string& description) override;
  void notWatchingBecause(const std::string& reason) override;

 private:
  PembrixVaktor& controller_;
};

class ControllerMenuHost final : public MenuHost {
 public:
  explicit ControllerMenuHost(PembrixVaktor& controller) : controller_(controller) {}
  void startWatcher() override;
  void stopWatcher() override;
  void restartWatcher() override;
  void abortScans() override;
  void updateVirusDefs() override;
  void openApp() override;
  void openPrefs() override;
  void openQuarantine() override;
  void quitFromMenu() override;
  ConditionLock& throbberLock() override;
  std::int32_t scannerCount() const override;
  void modifyScannerCountBy(std::int32_t delta) override;
  std::optional<std::string> updateLog() const override;

 private:
  PembrixVaktor& controller_;
};

}  // namespace pembrix
