// SPDX-License-Identifier: GPL-2.0-or-later
// The watchdog of one scan client: when the client prints nothing for `silenceLimit`, its engine
// is taken as hung and `onSilence` runs once, on the watchdog's own thread.
//
// Threads: made and destroyed by the worker that runs the client; `outputArrived` is called by
// that worker. The destructor stops and joins the watchdog's thread, so `onSilence` never runs
// after it. Lock: lock_ guards the deadline and the state, and is never held while `onSilence` runs.
#pragma once

#include "platform/Threads.h"

#include <chrono>
#include <functional>
#include <thread>

namespace pembrix {

class ClientWatchdog {
 public:
  ClientWatchdog(std::chrono::milliseconds silenceLimit, std::function<void()> onSilence);
  ~ClientWatchdog();
  ClientWatchdog(const ClientWatchdog&) = delete;
  ClientWatchdog& operator=(const ClientWatchdog&) = delete;

  // The client printed something: the silence starts again.
  void outputArrived() PEMBRIX_EXCLUDES(lock_);
  // Whether `onSilence` ran.
  bool fired() PEMBRIX_EXCLUDES(lock_);

 private:
  void watch() PEMBRIX_EXCLUDES(lock_);

  const std::chrono::milliseconds silenceLimit_;
  const std::function<void()> onSilence_;
  Mutex lock_;
  CondVar changed_{lock_};
  std::chrono::steady_clock::time_point deadline_ PEMBRIX_GUARDED_BY(lock_);
  bool stopping_ PEMBRIX_GUARDED_BY(lock_) = false;
  bool fired_ PEMBRIX_GUARDED_BY(lock_) = false;
  std::thread thread_;
};

}  // namespace pembrix
