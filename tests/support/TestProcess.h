// SPDX-License-Identifier: GPL-2.0-or-later
// Real processes for integration tests: a program with its own environment and a pipe for its
// output, and a private session bus. Both are stopped by PID when they go.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pembrix::test {

// What a process is doing, from /proc, for a failed wait's message: each thread's name, state,
// kernel wait channel, and every process below it with its command.
std::string processReport(int pid);

class TestProcess {
 public:
  // Starts `argv` with the test's environment changed by `env` (an empty value unsets a
  // variable); standard output and error go into one pipe.
  TestProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~TestProcess();  // SIGKILL and reap, if still running
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  int pid() const { return pid_; }
  // Everything the process printed so far (reads what is waiting in the pipe).
  const std::string& output();
  // Waits up to `seconds` for the process to exit; its exit status, or 128 + signal.
  std::optional<int> waitForExit(double seconds);
  bool waitForOutput(const std::string& fragment, double seconds);
  // Waits up to `seconds` until the output holds `lines` complete lines.
  bool waitForLines(size_t lines, double seconds);
  void signal(int sig);

 private:
  int pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// dbus-daemon --session in the background; `address()` for DBUS_SESSION_BUS_ADDRESS.
class SessionBus {
 public:
  // `withServices` false uses a configuration without service files, so nothing is bus-started;
  // with it, `anyUser` admits every user, not only the one that started the daemon, so that a
  // test can call as another user and see what the service itself answers.
  explicit SessionBus(bool withServices = true, bool anyUser = false);
  ~SessionBus();
  const std::string& address() const { return address_; }
  // Runs `program args...` against this bus to its end; its exit status and output.
  std::pair<int, std::string> run(const std::vector<std::string>& argv) const;

 private:
  std::string address_;
  int pid_ = -1;
  std::string configPath_;
};

// Runs argv to its end with env changes; exit status and merged output.
std::pair<int, std::string> runToEnd(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env = {}, double seconds = 60);

}  // namespace pembrix::test
