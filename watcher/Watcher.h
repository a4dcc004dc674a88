// SPDX-License-Identifier: GPL-2.0-or-later
// What the controller asks of the file-system watcher. FSEventWatcher is the one implementation.
#pragma once

namespace pembrix {

class PembrixVaktor;

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Main thread, right before the controller starts a watcher thread: from here on the watcher
  // counts as watching, and every loop started before this one ends after its current run.
  virtual void willStartLoop() {}
  // Body of the watcher thread: runs the event logger until `stopWatching`.
  virtual void mainLoop(PembrixVaktor& controller) = 0;
  // Main thread; true from willStartLoop (or the start of a loop) until `stopWatching`.
  virtual bool isWatching() const = 0;
  // Main thread: clears the flag and ends the running event logger.
  virtual void stopWatching() = 0;
};

}  // namespace pembrix
