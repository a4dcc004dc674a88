// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers shared by the queue's tests: reading where a path stands, a tmpfs volume under a
// volumes folder, and a worker that follows the scan workers' waiting contract.
#pragma once

#include "tests/support/TestEnvironment.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Threads.h"
#include "queue/Dispatcher.h"

namespace pembrix::test {

// "gone", "incoming", "scannable", or the settle state ("unmeasured", "measured 5", "ready",
// "discard"). A path can be incoming and settling at once; the settle state wins then.
inline std::string whereIs(Dispatcher& dispatcher, const std::string& path) {
  Dispatcher::Contents c = dispatcher.contents();
  auto it = c.myItemList.find(path);
  if (it != c.myItemList.end()) {
    switch (it->second.kind) {
      case SettleState::Kind::unmeasured: return "unmeasured";
      case SettleState::Kind::measured: return "measured " + std::to_string(it->second.size);
      case SettleState::Kind::ready: return "ready";
      case SettleState::Kind::discard: return "discard";
    }
  }
  if (c.scannableList.contains(path)) return "scannable";
  for (const auto& incoming : c.itemList) {
    if (incoming == path) return "incoming";
  }
  return "gone";
}

// A fresh tmpfs mounted at /mnt/<unique>: a volume root as a mounted stick would be.
class TmpfsVolume {
 public:
  TmpfsVolume() {
    path_ = "/mnt/pembrix-queue-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_.fetch_add(1));
    if (mkdir(path_.c_str(), 0700) != 0) {
      error_ = "mkdir " + path_ + ": " + std::strerror(errno);
      return;
    }
    madeFolder_ = true;
    if (mount("pembrix-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
      error_ = "mount tmpfs on " + path_ + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~TmpfsVolume() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    if (madeFolder_) rmdir(path_.c_str());
  }
  TmpfsVolume(const TmpfsVolume&) = delete;
  TmpfsVolume& operator=(const TmpfsVolume&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  static inline std::atomic<int> counter_{0};
  std::string path_;
  std::string error_;
  bool madeFolder_ = false;
  bool mounted_ = false;
};

// A scan worker's waiting side: takes scannerLock's mutex, waits while scannableCount() is 0,
// releases the mutex, then takes the ready set. Records every batch it received, empty ones too.
class TestWorker {
 public:
  explicit TestWorker(Dispatcher& dispatcher) : dispatcher_(dispatcher), thread_([this] { run(); }) {}
  ~TestWorker() { stop(); }
  TestWorker(const TestWorker&) = delete;
  TestWorker& operator=(const TestWorker&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    {
      MutexLock lock(dispatcher_.scannerLock().mutex);
      stopping_.store(true);
      dispatcher_.scannerLock().condition.broadcast();
    }
    thread_.join();
  }

  // Whether the worker is inside its wait; ask while holding scannerLock's mutex to be sure.
  bool waiting() const { return waiting_.load(); }

  std::vector<std::vector<std::string>> batches() const {
    MutexLock lock(batchesMutex_);
    return batches_;
  }

 private:
  void run() {
    ConditionLock& scannerLock = dispatcher_.scannerLock();
    for (;;) {
      {
        MutexLock lock(scannerLock.mutex);
        waiting_.store(true);
        scannerLock.condition.wait(lock, [this] { return stopping_.load() || dispatcher_.scannableCount() != 0; });
        waiting_.store(false);
        if (stopping_.load()) return;
      }
      std::vector<std::string> batch;
      dispatcher_.copyFromDispatchToScanner(batch);
      MutexLock lock(batchesMutex_);
      batches_.push_back(std::move(batch));
    }
  }

  Dispatcher& dispatcher_;
  // Both written by their owners while holding scannerLock's mutex; read by the test.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> waiting_{false};
  mutable Mutex batchesMutex_;
  std::vector<std::vector<std::string>> batches_ PEMBRIX_GUARDED_BY(batchesMutex_);
  std::thread thread_;  // last: starts once every other member is ready
};

}  // namespace pembrix::test
