// SPDX-License-Identifier: GPL-2.0-or-later
// What a test changes around itself, put back at its end: environment variables and mounts.
#pragma once

#include "tests/support/NeedsRoot.h"

#include <map>
#include <optional>
#include <string>

namespace pembrix::test {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  // An empty value unsets the variable.
  void set(const std::string& name, const std::string& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A mount for one test (root only), detached at its end; the mount point is created.
class TestMount {
 public:
  // A fresh tmpfs at `point`.
  explicit TestMount(std::string point);
  // `source` bound at `point`: a mount whose content is there the moment it appears.
  TestMount(const std::string& source, std::string point);
  ~TestMount();
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& point() const { return point_; }

 private:
  std::string point_;
  bool mounted_ = false;
  std::string error_;
};

// Writes `filler` until its file system is full (a write fails with ENOSPC); answers whether it is.
bool fillUp(const std::string& filler);

}  // namespace pembrix::test
