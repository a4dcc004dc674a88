// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's two logs. The scan log holds results, the agent's own lines (a time stamp, the
// program name and the PID) and the logger's diagnostics, on a descriptor of its own. The
// console log holds what others print: Qt's messages and the children's error streams, which
// reach it through standard output and error. Where the system journal runs, results that need
// attention go there too, with their fields.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pembrix {

// What a scan-log line is. Its writer says so; the kind decides whether, and how, the line goes
// to the system journal.
enum class LineKind {
  found,            // an infection: PATH: SIGNATURE FOUND
  notScanned,       // PATH: not scanned…
  notScannedWhole,  // PATH: not scanned whole…
  clean,            // PATH: OK
  action,           // what was done with a detection, by the agent or the user
  error,            // a failure about a file or the engine
  agent,            // the agent's own account and the client's other words
};

// The facts of a line, as bytes: `path` unescaped, `result` the words after "PATH: " (or the
// whole text for a line about no one file), `signature` the threat's name for a detection.
struct LineFacts {
  LineKind kind = LineKind::agent;
  std::string path;
  std::string result;
  std::string signature;
};

struct LogSettings {
  static constexpr std::uint64_t kDefaultRotateMiB = 10;
  static constexpr int kDefaultGenerations = 1;
  // A log that would pass this size with its next line is renamed NAME.1 (NAME.1 to NAME.2 …)
  // first; 0 never rotates.
  std::uint64_t rotateBytes = kDefaultRotateMiB * 1024 * 1024;
  int generations = kDefaultGenerations;  // old files kept beside the log
  bool journalCleanResults = false;       // clean results go to the journal too
};

class Log {
 public:
  virtual ~Log() = default;
  // One diagnostic line (a trailing "\n" in `message` is part of the text). Any thread.
  virtual void log(const std::string& message) = 0;
  // Text for the scan log, written whole and flushed at once. Any thread.
  virtual void printOut(const std::string& text) = 0;
  // A scan-log line (`text`, stamped and ending in a line feed) with what it says, for the
  // journal. Any thread.
  virtual void printLine(const std::string& text, const LineFacts& facts) { printOut(text); }
  // Words of another program (`source`: "Qt", "clamd", "pkexec[1234]") for the console log,
  // stamped line by line. Any thread.
  virtual void console(const std::string& source, const std::string& text) { log(source + ": " + text); }
  // Rotation and the journal's choice of lines, from the preferences. Any thread.
  virtual void configure(const LogSettings& settings) {}
  // `report` is called once each time writing starts failing, with the reason, on the thread that
  // was writing and outside the log's lock. A log that cannot fail never calls it.
  virtual void whenUnwritable(std::function<void(const std::string& reason)> report) {}
};

// The process's log.
Log& processLog();

// Gives the scan log a descriptor of its own at `scanLog`, and points standard output and error
// at `consoleLog` (both appended, created 0600 when missing), so that children write there.
// Answers false, with `error` set, when a file cannot be opened; the log then writes to the
// standard error the process was started with, as before.
[[nodiscard]] bool openLogs(const std::string& scanLog, const std::string& consoleLog, std::string* error);

// The journal's socket that the process log sends to when it exists (the agent's is
// kJournalSocket; a test gives one of its own).
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
void sendJournalTo(const std::string& socketPath);

}  // namespace pembrix
