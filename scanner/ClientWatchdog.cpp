// SPDX-License-Identifier: GPL-2.0-or-later
#include "scanner/ClientWatchdog.h"

namespace pembrix {

ClientWatchdog::ClientWatchdog(std::chrono::milliseconds silenceLimit, std::function<void()> onSilence)
    : silenceLimit_(silenceLimit), onSilence_(std::move(onSilence)) {
  {
    MutexLock lock(lock_);
    deadline_ = std::chrono::steady_clock::now() + silenceLimit_;
  }
  thread_ = std::thread([this] { watch(); });
}

ClientWatchdog::~ClientWatchdog() {
  {
    MutexLock lock(lock_);
    stopping_ = true;
  }
  changed_.broadcast();
  thread_.join();
}

void ClientWatchdog::outputArrived() {
  MutexLock lock(lock_);
  // With a 120 s limit, output at 50 s moves the deadline to 170 s; the thread still wakes at 120
  // s, then waits again.
  deadline_ = std::chrono::steady_clock::now() + silenceLimit_;
}

bool ClientWatchdog::fired() {
  MutexLock lock(lock_);
  return fired_;
}

void ClientWatchdog::watch() {
  {
    MutexLock lock(lock_);
    for (;;) {
      // Woken only to stop; a later deadline set by outputArrived is seen when this one passes.
      auto deadline = deadline_;
      if (changed_.waitUntil(lock, deadline, [this]() PEMBRIX_REQUIRES(lock_) { return stopping_; })) return;
      if (std::chrono::steady_clock::now() >= deadline_) break;
    }
    // Set before the callback, so whoever sees its effect also finds fired() true.
    fired_ = true;
  }
  onSilence_();
}

}  // namespace pembrix
