// What the controller asks of the file-system watcher. FSEventWatcher is the one implementation.
#pragma once

namespace pembrix {

class PembrixVaktor;

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Body of the watcher thread: runs the event logger until `stopWatching`.
  virtual void mainLoop(PembrixVaktor& controller) = 0;
  // Main thread; true from the start of a loop until `stopWatching`.
  virtual bool isWatching() const = 0;
  // Main thread: clears the flag and ends the running event logger.
  virtual void stopWatching() = 0;
};

}  // namespace pembrix
