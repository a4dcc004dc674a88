// The file-system watcher. Stand-in until watching is built: it runs no event logger and only
// keeps its watching flag.
#pragma once

#include "watcher/Watcher.h"

#include "platform/Threads.h"

#include <atomic>

namespace pembrix {

class FSEventWatcher final : public Watcher {
 public:
  void mainLoop(PembrixVaktor& controller) override;
  bool isWatching() const override { return isWatching_.load(); }
  void stopWatching() override;

 private:
  // Set by the watcher thread, cleared by the main thread.
  std::atomic<bool> isWatching_{false};
  ConditionLock stopLock_;
  bool stopRequested_ PEMBRIX_GUARDED_BY(stopLock_.mutex) = false;
};

}  // namespace pembrix
