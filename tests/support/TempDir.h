// SPDX-License-Identifier: GPL-2.0-or-later
// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <functional>
#include <string>

namespace pembrix::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` into path()/name (creating folders) and answers the full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string contentsOf(const std::string& path);

// Polls `condition` every few milliseconds until it holds or `seconds` have passed.
bool waitFor(const std::function<bool()>& condition, double seconds = 10.0);

}  // namespace pembrix::test
