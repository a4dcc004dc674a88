// SPDX-License-Identifier: GPL-2.0-or-later
// Child processes with argument vectors (never a shell), pipes and exit status.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pembrix {

// Where a child's output goes. "The console log" is the agent's standard output and error.
enum class ChildOutput {
  inherit,       // straight into the console log, as the child prints it: for children that may
                 // outlive the agent (a pipe would break under them when it ends)
  mergedPipe,    // standard output and error into one pipe that the parent reads
  stdoutPipe,    // standard output into a pipe; each line of standard error into the console log,
                 // stamped and named after the child
  consoleLines,  // each line of standard output and error into the console log, stamped and named
  nullDevice,    // both to /dev/null
};

// Why a child could not be started.
struct LaunchError {
  enum class Kind {
    notAccessible,  // missing, or not executable by the user
    failed,         // anything else (a pipe, the spawn itself)
  };
  Kind kind = Kind::failed;
  std::string words;  // for the log

  static LaunchError notAccessible() { return {Kind::notAccessible, "launch path not accessible"}; }
  static LaunchError failed(std::string words) { return {Kind::failed, std::move(words)}; }
};

// Thrown where a program that cannot be started ends a whole operation (a clamd to start again).
class LaunchFailure : public std::runtime_error {
 public:
  explicit LaunchFailure(LaunchError error) : std::runtime_error(error.words), error_(std::move(error)) {}
  const LaunchError& error() const { return error_; }

 private:
  LaunchError error_;
};

// One child process. Created by a ProcessLauncher; not shared between threads except for
// `pid()` and `kill()`, which may be called from any thread.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Starts `path` with `arguments` (argv[1..]). Answers false with `error` when it cannot be
  // started at all.
  [[nodiscard]] virtual bool launch(const std::string& path, const std::vector<std::string>& arguments,
                                    ChildOutput output, LaunchError* error) = 0;
  // Blocks until output is available; an empty string is the end of the stream.
  virtual std::string readChunk() = 0;
  // Blocks until the child has ended; its exit status, or 128 + signal number.
  virtual int waitUntilExit() = 0;
  virtual bool isRunning() = 0;
  // The child's PID, or 0 before launch and after it was reaped.
  virtual int pid() const = 0;
  // Sends `signal` to the child while it has not been reaped. Any thread.
  virtual void kill(int signal) = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual std::unique_ptr<ChildProcess> create() = 0;
  // Starts a process that outlives the agent and is never waited for.
  [[nodiscard]] virtual bool spawnDetached(const std::string& path, const std::vector<std::string>& arguments) = 0;
};

ProcessLauncher& realProcessLauncher();

// Sends `signal` to the process `pid` (never a group: pid > 0). Answers false with `error`
// ("kill(PID): reason") when it cannot.
[[nodiscard]] bool signalProcess(int pid, int signal, std::string* error);

// Runs a program to its end and collects its standard output (standard error inherited).
struct ProgramResult {
  bool started = false;
  int status = -1;
  std::string output;
};
ProgramResult runProgram(ProcessLauncher& launcher, const std::string& path, const std::vector<std::string>& arguments);

}  // namespace pembrix
