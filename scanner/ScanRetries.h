// SPDX-License-Identifier: GPL-2.0-or-later
// Files the client left without a result of their own, shared by both workers: each is tried
// once more in a later batch, and the user hears once per run of failing batches.
#pragma once

#include "platform/Threads.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pembrix {

class ScanRetries {
 public:
  // Of `files`, those that failed for the first time (they are tried again) and marks them; a
  // file that failed before is forgotten, so that its next change gets its own two tries.
  std::vector<std::string> firstFailures(const std::vector<std::string>& files) PEMBRIX_EXCLUDES(lock_) {
    std::vector<std::string> first;
    MutexLock held(lock_);
    for (const auto& file : files) {
      if (retried_.erase(file) == 0) {
        retried_.insert(file);
        first.push_back(file);
      }
    }
    return first;
  }

  // The client gave these files results of their own.
  void answered(const std::vector<std::string>& files) PEMBRIX_EXCLUDES(lock_) {
    MutexLock held(lock_);
    if (retried_.empty()) return;
    for (const auto& file : files) retried_.erase(file);
  }

  // A file whose OK was withheld because it changed while it was scanned: answers how many
  // scans in a row it changed during.
  int changedDuringScan(const std::string& file) PEMBRIX_EXCLUDES(lock_) {
    MutexLock held(lock_);
    return ++changed_[file];
  }

  // These files got a result that stands: a run of changes is over.
  void resultsStood(const std::vector<std::string>& files) PEMBRIX_EXCLUDES(lock_) {
    MutexLock held(lock_);
    if (changed_.empty()) return;
    for (const auto& file : files) changed_.erase(file);
  }
  void forgetChanges(const std::string& file) PEMBRIX_EXCLUDES(lock_) {
    MutexLock held(lock_);
    changed_.erase(file);
  }

  // A batch that got a result for every file: a run of failures is over.
  void batchScanned() PEMBRIX_EXCLUDES(lock_) {
    MutexLock held(lock_);
    failing_ = false;
  }

  // A batch that left files without a result: answers whether it starts a run of failures.
  bool failureStartsStreak() PEMBRIX_EXCLUDES(lock_) {
    MutexLock held(lock_);
    bool starts = !failing_;
    failing_ = true;
    return starts;
  }

 private:
  Mutex lock_;
  std::unordered_set<std::string> retried_ PEMBRIX_GUARDED_BY(lock_);
  bool failing_ PEMBRIX_GUARDED_BY(lock_) = false;
  std::unordered_map<std::string, int> changed_ PEMBRIX_GUARDED_BY(lock_);
};

}  // namespace pembrix
