// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's one log. Log lines go to standard error with a time stamp, the program name and
// the PID; scan results are printed to standard output. Start-up points both at the scan log.
#pragma once

#include <functional>
#include <string>

namespace pembrix {

class Log {
 public:
  virtual ~Log() = default;
  // One diagnostic line (a trailing "\n" in `message` is part of the text). Any thread.
  virtual void log(const std::string& message) = 0;
  // Text for standard output, written whole and flushed at once. Any thread.
  virtual void printOut(const std::string& text) = 0;
  // `report` is called once each time writing starts failing, with the reason, on the thread that
  // was writing and outside the log's lock. A log that cannot fail never calls it.
  virtual void whenUnwritable(std::function<void(const std::string& reason)> report) {}
};

// The process's log: standard error and standard output of this process.
Log& processLog();

// Appends standard error, then standard output, to `path` (created 0600 when missing).
// Answers false, with `error` set, when the file cannot be opened; the streams are then untouched.
[[nodiscard]] bool redirectConsoleTo(const std::string& path, std::string* error);

}  // namespace pembrix
