// SPDX-License-Identifier: GPL-2.0-or-later
// A lease service whose answers the test sets per path; it records every question and fails
// the test on a path it was given no answer for.
#pragma once

#include "platform/FileLeases.h"
#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pembrix::test {

class FakeFileLeases final : public FileLeases {
 public:
  void answer(const std::string& path, WriterCheck check) PEMBRIX_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    answers_[path] = check;
  }
  WriterCheck writers(const std::string& path) override PEMBRIX_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    asked_.push_back(path);
    auto it = answers_.find(path);
    if (it == answers_.end()) {
      ADD_FAILURE() << "the lease service was asked about " << path << ", which the test gave no answer";
      return WriterCheck::cannotTell;
    }
    return it->second;
  }
  // How often `path` was asked about.
  int timesAsked(const std::string& path) const PEMBRIX_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    int count = 0;
    for (const auto& asked : asked_) count += asked == path;
    return count;
  }

 private:
  mutable Mutex mutex_;
  std::map<std::string, WriterCheck> answers_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::string> asked_ PEMBRIX_GUARDED_BY(mutex_);
};

}  // namespace pembrix::test
