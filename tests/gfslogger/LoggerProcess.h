// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Runs the real gfslogger for a test and reads its output with deadlines.

#include "gfslogger/UniqueFd.h"

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pembrix::gfstest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gfs::UniqueFd;

// A child process with its standard output and standard error on two pipes. The destructor
// kills it (by its PID) if it still runs.
class LoggerProcess {
 public:
  // argv[0] is the program to run. False, with the reason in error(), when it cannot start.
  // With `sharedPipe`, standard error goes into the standard output pipe, as the agent runs
  // it: diagnostics are then among lines().
  [[nodiscard]] bool launch(const std::vector<std::string>& argv, bool sharedPipe = false);
  ~LoggerProcess();

  pid_t pid() const { return pid_; }

  // Reads what is available, waiting at most `timeout` for the first bytes.
  void pump(std::chrono::milliseconds timeout);
  // Reads until a complete stdout line (from line `from` on) decodes to `path`, or the
  // deadline passes.
  bool waitForPath(const std::string& path, std::chrono::milliseconds timeout, std::size_t from = 0);
  // Index of the first complete stdout line that decodes to `path` (from `from` on).
  std::optional<std::size_t> findPath(const std::string& path, std::size_t from = 0) const;

  // Reads until standard error holds `text`, or the deadline passes.
  bool waitForError(const std::string& text, std::chrono::milliseconds timeout);

  // Reads at most this many bytes at a time from then on (a slow reader of the output).
  void setReadChunk(std::size_t bytes) { readChunk_ = bytes; }

  void sendSignal(int sig);
  // Reads both pipes to their end and reaps the child; answers its wait status, or nothing
  // when it has not ended by the deadline.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  const std::string& output() const { return out_; }                // all of stdout so far
  const std::vector<std::string>& lines() const { return lines_; }  // its complete lines
  const std::string& errors() const { return err_; }                // all of stderr so far
  const std::string& error() const { return launchError_; }

 private:
  struct Sink {
    UniqueFd* fd = nullptr;
    std::string* text = nullptr;
  };
  // Adds the open pipes to fds from index `first` on; answers the new count.
  int pollPipes(pollfd* fds, Sink* sinks, int first);
  bool readSome(UniqueFd& fd, std::string& into);
  void splitLines();

  pid_t pid_ = -1;
  UniqueFd pidFd_;
  UniqueFd stdout_, stderr_;
  std::string out_, err_, launchError_;
  std::vector<std::string> lines_;
  std::size_t consumed_ = 0;  // bytes of out_ already split into lines_
  std::optional<int> status_;
  std::size_t readChunk_ = 65536;
};

// A temporary folder (mode 0755 so other users may pass), removed with all it holds.
class TempTree {
 public:
  // Below `parent`, or below $TMPDIR (/tmp when unset).
  explicit TempTree(const std::string& parent = "");
  ~TempTree();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A tmpfs (or another file system without a device) mounted for the test; unmounted when
// destroyed.
class TmpfsMount {
 public:
  explicit TmpfsMount(std::string mountPoint, const char* fsType = "tmpfs");
  ~TmpfsMount();
  // Unmounts now; false when the kernel refuses (the file system is busy).
  [[nodiscard]] bool unmount();
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string mountPoint_;
  bool mounted_ = false;
  std::string error_;
};

// Creates (or truncates) the file, writes `text` and closes it.
[[nodiscard]] bool writeFile(const std::string& path, const std::string& text, int mode = 0644);

// Writes probe files in `folder` until gfslogger reports one: it has marked that file system.
[[nodiscard]] bool waitUntilWatching(LoggerProcess& logger, const std::string& folder,
                                     std::chrono::milliseconds timeout = 20s);

// The gfslogger program under test.
std::string loggerPath();

// An ordinary user made for the test (useradd, a unique name with a random suffix, its own
// group, no home), removed when destroyed. valid() is false when it could not be made.
class TestUser {
 public:
  TestUser();
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  bool valid() const { return uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Runs argv (argv[0] a path) with the given environment and answers its wait status, or -1.
int runAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

}  // namespace pembrix::gfstest
