// SPDX-License-Identifier: GPL-2.0-or-later
// Fakes of the controller's rooms (status menu, watcher, scan workers) that record what the
// controller asked of them; the scripted child is in ProgramTable.h.
#pragma once

#include "controller/PembrixVaktor.h"
#include "scanner/ScanParameters.h"
#include "platform/Process.h"
#include "platform/Threads.h"
#include "scanner/ScanWorker.h"
#include "statusmenu/StatusMenu.h"
#include "tests/support/ProgramTable.h"
#include "watcher/Watcher.h"

#include <atomic>
#include <string>
#include <vector>

namespace pembrix::test {

// Records every call as one text ("clearMenu", "enableMenuItems 2", ...). Any thread.
class CallRecorder {
 public:
  void record(const std::string& call);
  std::vector<std::string> calls() const;
  void clear();
  // Compares whole texts: "enableMenuItems" does not match a recorded "enableMenuItems 2".
  int count(const std::string& call) const;

 private:
  mutable Mutex mutex_;
  std::vector<std::string> calls_ PEMBRIX_GUARDED_BY(mutex_);
};

class FakeStatusMenu final : public StatusMenu {
 public:
  void mainLoop(MenuHost&) override { calls.record("mainLoop"); }
  void clearMenu() override { calls.record("clearMenu"); }
  void setNumItemsToWatch(int count) override { calls.record("setNumItemsToWatch " + std::to_string(count)); }
  void addToMenuWithObjectToWatch(const std::string& path, const std::string&) override {
    calls.record("addToMenu " + path);
  }
  void setReady() override { calls.record("setReady"); }
  void enableMenuItems(int code) override { calls.record("enableMenuItems " + std::to_string(code)); }
  void startUpdate() override { calls.record("startUpdate"); }
  void stopUpdate() override { calls.record("stopUpdate"); }
  void setCheckingFolders(bool checking, std::size_t queued) override {
    calls.record("setCheckingFolders " + std::string(checking ? "true " : "false ") + std::to_string(queued));
  }
  void setPreferenceWarning(const std::string& words) override {
    MutexLock lock(warningMutex_);
    warning_ = words;
  }
  std::string preferenceWarning() const {
    MutexLock lock(warningMutex_);
    return warning_;
  }
  void setEngineWarning(const std::string& words) override {
    MutexLock lock(warningMutex_);
    engineWarning_ = words;
  }
  std::string engineWarning() const {
    MutexLock lock(warningMutex_);
    return engineWarning_;
  }
  // Every step a running update showed, in order ("" when it was cleared).
  void setUpdateProgress(const std::string& words) override {
    MutexLock lock(warningMutex_);
    updateProgress_.push_back(words);
  }
  std::vector<std::string> updateProgress() const {
    MutexLock lock(warningMutex_);
    return updateProgress_;
  }
  void setDefinitionsAge(const std::string& words) override {
    MutexLock lock(warningMutex_);
    definitionsAge_ = words;
  }
  std::string definitionsAge() const {
    MutexLock lock(warningMutex_);
    return definitionsAge_;
  }
  void clearUpdateProgress() {
    MutexLock lock(warningMutex_);
    updateProgress_.clear();
  }
  bool canRestartFromAS() override {
    calls.record("canRestartFromAS");
    return restartAllowed;
  }
  bool restartAllowed = true;
  void setNotWatchingReason(const std::string& reason) override { calls.record("setNotWatchingReason " + reason); }
  CallRecorder calls;

 private:
  mutable Mutex warningMutex_;
  std::string warning_ PEMBRIX_GUARDED_BY(warningMutex_);
  std::string engineWarning_ PEMBRIX_GUARDED_BY(warningMutex_);
  std::vector<std::string> updateProgress_ PEMBRIX_GUARDED_BY(warningMutex_);
  std::string definitionsAge_ PEMBRIX_GUARDED_BY(warningMutex_);

 public:
};

// Its loop marks it watching and returns at once; stopWatching clears the mark.
class FakeWatcher final : public Watcher {
 public:
  void mainLoop(WatcherHost&) override {
    watching = true;
    loops.fetch_add(1);
  }
  bool isWatching() const override { return watching.load(); }
  void stopWatching() override {
    watching = false;
    stops.fetch_add(1);
  }
  std::atomic<bool> watching{false};
  std::atomic<int> loops{0}, stops{0};
};

class FakeScanWorker final : public ScanWorker {
 public:
  void setMyName(const std::string& name) override { name_ = name; }
  std::string myName() const override { return name_; }
  void mainLoop() override { loops.fetch_add(1); }
  void setMenuAndParams(std::shared_ptr<const ScanParameters> parameters) override {
    MutexLock lock(mutex_);
    params_.push_back(std::move(parameters));
  }
  void killRunningScan() override { kills.fetch_add(1); }
  std::vector<std::shared_ptr<const ScanParameters>> params() const {
    MutexLock lock(mutex_);
    return params_;
  }
  std::atomic<int> loops{0}, kills{0};

 private:
  std::string name_;
  mutable Mutex mutex_;
  std::vector<std::shared_ptr<const ScanParameters>> params_ PEMBRIX_GUARDED_BY(mutex_);
};

class FakeRoomFactory final : public RoomFactory {
 public:
  std::unique_ptr<ScanWorker> makeScanWorker(ScanHost&) override {
    auto worker = std::make_unique<FakeScanWorker>();
    workers.push_back(worker.get());
    return worker;
  }
  std::unique_ptr<Watcher> makeWatcher() override {
    auto w = std::make_unique<FakeWatcher>();
    watcher = w.get();
    return w;
  }
  std::vector<FakeScanWorker*> workers;
  FakeWatcher* watcher = nullptr;
};

}  // namespace pembrix::test
