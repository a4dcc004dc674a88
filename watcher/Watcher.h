// SPDX-License-Identifier: GPL-2.0-or-later
// What the controller asks of the file-system watcher. FSEventWatcher is the one implementation.
#pragma once

#include "watcher/WatchList.h"

#include <memory>
#include <string>
#include <string_view>

namespace pembrix {

struct Platform;

// What a watcher loop needs of the rest of the agent; the agent hands in the controller
// (ControllerWatcherHost), tests their own.
class WatcherHost {
 public:
  virtual ~WatcherHost() = default;
  virtual Platform& platform() = 0;
  // The watch list in force; any thread.
  virtual std::shared_ptr<const WatchList> watchList() = 0;
  // Hands a path to the scan queue; watcher thread.
  virtual void queuePath(const std::string& path) = 0;
  // A folder moved into place (its path ends with "/"); watcher thread.
  virtual void folderArrived(const std::string& path) { queuePath(path); }
  // Some output, a line of the logger's own words, and the end of a logger's run; watcher
  // thread. `loggerSaid` is true when the line was a sign the host acted on (watching, overflow),
  // which is then no diagnostic to log or to give as the logger's reason.
  virtual void loggerOutput() {}
  virtual bool loggerSaid(std::string_view line) { return false; }
  virtual void loggerEnded() {}
  // The controller's stopWatcher; main thread only.
  virtual void stopWatcher() = 0;
  // Posts a notification of `kind` (6: an error); any thread.
  virtual void notify(int kind, const std::string& description) = 0;
  // Tells the status menu why watching is stopped; any thread.
  virtual void notWatchingBecause(const std::string& reason) = 0;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Main thread, right before the controller starts a watcher thread: from here on the watcher
  // counts as watching, and every loop started before this one ends after its current run.
  virtual void willStartLoop() {}
  // Body of the watcher thread: runs the event logger until `stopWatching`.
  virtual void mainLoop(WatcherHost& host) = 0;
  // Main thread; true from willStartLoop (or the start of a loop) until `stopWatching`.
  virtual bool isWatching() const = 0;
  // Main thread: clears the flag and ends the running event logger.
  virtual void stopWatching() = 0;
};

}  // namespace pembrix
