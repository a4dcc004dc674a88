// SPDX-License-Identifier: GPL-2.0-or-later
// The file-system watcher: runs gfslogger again and again on the watcher thread, hands its output
// to the event filter, and repairs the logger's root rights with the user's authorisation.
//
// Threads: the controller's main thread calls willStartLoop, isWatching and stopWatching; each
// watcher thread runs one loop. Loops carry a generation: a loop runs only while it is the
// newest one and not stopped, so a restart right after a stop never leaves two loops running.
// Lock order: taskLock is taken alone; nothing is called with it held except the child's kill.
#pragma once

#include "watcher/WatchList.h"
#include "watcher/Watcher.h"

#include "platform/Threads.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pembrix {

class ChildProcess;
class EventFilter;
class Log;
struct Platform;
class TrashTest;

struct WatcherOptions {
  // Where gfslogger and pembrix-logger-repair are installed; empty for the folder compiled in
  // (PEMBRIX_LIBEXEC_DIR). Only the logger there is ever given rights, and only by that helper.
  std::string installFolder;
  // A run shorter than this counts as ending at once; such runs are spaced by a pause that
  // doubles from firstPause up to longestPause.
  std::chrono::milliseconds quickRun{1000};
  std::chrono::milliseconds firstPause{250};
  std::chrono::milliseconds longestPause{4000};
  // A logger that fails this many times in a row with the same status and words is reported to
  // the user once (the back-off goes on).
  int failuresBeforeTelling = 3;
  // One Trash test per loop (a loop's filter is used by that loop's thread only).
  std::function<std::unique_ptr<TrashTest>()> makeTrashTest;
};

class FSEventWatcher final : public Watcher {
 public:
  FSEventWatcher();
  explicit FSEventWatcher(WatcherOptions options);
  ~FSEventWatcher() override;

  void willStartLoop() override PEMBRIX_EXCLUDES(taskLock_.mutex);
  void mainLoop(WatcherHost& host) override;
  bool isWatching() const override { return isWatching_.load(); }
  void stopWatching() override PEMBRIX_EXCLUDES(taskLock_.mutex);

  // The loop itself, on the caller's thread, against any host.
  void runLoop(WatcherHost& host) PEMBRIX_EXCLUDES(taskLock_.mutex);

  // The logger this agent runs: the installed one when it is there (root's, in folders only root
  // can change), else the one in the agent's resources folder (a build tree), which is never
  // given rights at run time.
  std::string loggerPath(Platform& platform) const;
  std::string installedLogger() const { return options_.installFolder + "/gfslogger"; }
  std::string repairHelper() const { return options_.installFolder + "/pembrix-logger-repair"; }

 private:
  using Generation = std::uint64_t;
  enum class RunEnd { ordinary, launchFailed, repairing };
  // How a logger run ended: its exit status and the last line it wrote on its error stream.
  struct LoggerExit {
    int status = 0;
    std::string reason;
    bool operator==(const LoggerExit&) const = default;
  };

  Generation claimGeneration() PEMBRIX_EXCLUDES(taskLock_.mutex);
  bool isCurrent(Generation generation) PEMBRIX_EXCLUDES(taskLock_.mutex);
  RunEnd performScan(WatcherHost& host, Generation generation, EventFilter& filter, LoggerExit& exit)
      PEMBRIX_EXCLUDES(taskLock_.mutex);
  void repairPrivileges(WatcherHost& host, Generation generation, const std::string& loggerPath)
      PEMBRIX_EXCLUDES(taskLock_.mutex);
  // Waits `pause` or until this loop is no longer current; answers whether it still is.
  bool pauseUnlessStopped(Generation generation, std::chrono::milliseconds pause) PEMBRIX_EXCLUDES(taskLock_.mutex);

  WatcherOptions options_;
  // Set by willStartLoop and a loop's start, cleared by stopWatching; read without a lock.
  std::atomic<bool> isWatching_{false};

  // The log of the host of the latest loop, for stopWatching; written by each loop's start.
  std::atomic<Log*> log_{nullptr};

  ConditionLock taskLock_;
  // The newest generation issued, and how many of the issued ones a loop has claimed.
  Generation generation_ PEMBRIX_GUARDED_BY(taskLock_.mutex) = 0;
  Generation claimed_ PEMBRIX_GUARDED_BY(taskLock_.mutex) = 0;
  bool stopped_ PEMBRIX_GUARDED_BY(taskLock_.mutex) = true;
  // The running logger of the current loop (scanCheckTask); owned by that loop's thread, which
  // clears it under the lock before the child goes away.
  ChildProcess* scanCheckTask_ PEMBRIX_GUARDED_BY(taskLock_.mutex) = nullptr;
};

}  // namespace pembrix
