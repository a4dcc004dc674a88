// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/FakeRooms.h"

#include <algorithm>

namespace pembrix::test {

void CallRecorder::record(const std::string& call) {
  MutexLock lock(mutex_);
  calls_.push_back(call);
}

std::vector<std::string> CallRecorder::calls() const {
  MutexLock lock(mutex_);
  return calls_;
}

void CallRecorder::clear() {
  MutexLock lock(mutex_);
  calls_.clear();
}

int CallRecorder::count(const std::string& call) const {
  MutexLock lock(mutex_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

}  // namespace pembrix::test
