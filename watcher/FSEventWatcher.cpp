#include "watcher/FSEventWatcher.h"

#include "controller/PembrixVaktor.h"
#include "platform/Log.h"

namespace pembrix {

void FSEventWatcher::mainLoop(PembrixVaktor& controller) {
  {
    MutexLock lock(stopLock_.mutex);
    stopRequested_ = false;
  }
  isWatching_ = true;
  MutexLock lock(stopLock_.mutex);
  stopLock_.condition.wait(lock, [this]() PEMBRIX_NO_THREAD_SAFETY_ANALYSIS { return stopRequested_; });
}

void FSEventWatcher::stopWatching() {
  isWatching_ = false;
  MutexLock lock(stopLock_.mutex);
  stopRequested_ = true;
  stopLock_.condition.broadcast();
}

}  // namespace pembrix
