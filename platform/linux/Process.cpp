// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Process.h"

#include "platform/Log.h"
#include "platform/Threads.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace pembrix {
namespace {

// The result borrows the characters of path and arguments, so both must outlive it. For "/bin/ls"
// and {"-l"} it holds "/bin/ls", "-l" and the null pointer that ends an argv.
std::vector<char*> argvOf(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Longer lines of a child's error stream are written in pieces of this size.
constexpr size_t kConsoleLineBound = 64 * 1024;

// Reads a child's error stream to its end and writes each line to the console log, as
// "NAME[PID]: words". Control characters are shown as "?", so that each stays one line.
void relayToConsole(int fd, std::string source) {
  startDetachedThread("childErrors", [fd, source = std::move(source)] {
    std::string pending;
    auto flush = [&](size_t end) {
      std::string line = pending.substr(0, end);
      for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '?';
      }
      processLog().console(source, line);
    };
    char buffer[8192];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        flush(end);
        pending.erase(0, end + 1);
      }
      while (pending.size() >= kConsoleLineBound) {
        flush(kConsoleLineBound);
        pending.erase(0, kConsoleLineBound);
      }
    }
    if (!pending.empty()) flush(pending.size());
    close(fd);
  });
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class PosixChild final : public ChildProcess {
 public:
  ~PosixChild() override {
    if (readFd_ >= 0) close(readFd_);
    // A child still unreaped here is reaped in the background so that it never stays a zombie.
    int pid = takePid();
    // The thread copies the PID because the object is gone by the time it runs. The child is not
    // killed, and the destructor does not wait for it.
    if (pid > 0) std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  }

  bool launch(const std::string& path, const std::vector<std::string>& arguments, ChildOutput output,
              LaunchError* error) override {
    if (access(path.c_str(), X_OK) != 0) {
      if (error) *error = LaunchError::notAccessible();
      return false;
    }
    int fds[2] = {-1, -1};
    int errors[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output == ChildOutput::stdoutPipe || output == ChildOutput::consoleLines) {
      if (pipe2(errors, O_CLOEXEC) != 0) {
        if (error) *error = LaunchError::failed(std::string("pipe2: ") + strerror(errno));
        posix_spawn_file_actions_destroy(&actions);
        return false;
      }
      posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
      if (output == ChildOutput::consoleLines) posix_spawn_file_actions_adddup2(&actions, errors[1], STDOUT_FILENO);
    }
    if (output == ChildOutput::mergedPipe || output == ChildOutput::stdoutPipe) {
      if (pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = LaunchError::failed(std::string("pipe2: ") + strerror(errno));
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : errors) {
          if (fd >= 0) close(fd);
        }
        return false;
      }
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
      if (output == ChildOutput::mergedPipe) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    } else if (output == ChildOutput::nullDevice) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The agent ignores SIGPIPE and SIGIO; its children get the default dispositions back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGIO);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    auto argv = argvOf(path, arguments);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (fds[1] >= 0) close(fds[1]);
    if (errors[1] >= 0) close(errors[1]);
    if (rc != 0) {
      if (fds[0] >= 0) close(fds[0]);
      if (errors[0] >= 0) close(errors[0]);
      if (error) {
        *error = (rc == ENOENT || rc == EACCES) ? LaunchError::notAccessible()
                                                : LaunchError::failed(std::string("posix_spawn: ") + strerror(rc));
      }
      return false;
    }
    readFd_ = fds[0];
    if (errors[0] >= 0) relayToConsole(errors[0], baseName(path) + "[" + std::to_string(pid) + "]");
    MutexLock lock(mutex_);
    pid_ = pid;
    return true;
  }

  // Blocks until there is output. An empty string means end of file, a read error or no pipe, and
  // ends the reading in each case.
  std::string readChunk() override {
    if (readFd_ < 0) return {};
    char buffer[65536];
    for (;;) {
      ssize_t n = read(readFd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      return std::string(buffer, static_cast<size_t>(n));
    }
  }

  int waitUntilExit() override {
    int pid = currentPid();
    if (pid <= 0) return status_;
    // Wait without reaping, so that kill() never hits a reused PID; then reap under the lock.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    MutexLock lock(mutex_);
    int raw = 0;
    if (pid_ > 0 && waitpid(pid_, &raw, 0) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : raw;
      pid_ = 0;
    }
    return status_;
  }

  bool isRunning() override {
    MutexLock lock(mutex_);
    if (pid_ <= 0) return false;
    siginfo_t info{};
    info.si_pid = 0;
    // With WNOHANG the call also succeeds when the child has not ended, and si_pid then stays 0.
    // WNOWAIT leaves the status for waitUntilExit.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }

  int pid() const override {
    MutexLock lock(mutex_);
    return pid_;
  }

  void kill(int signal) override {
    MutexLock lock(mutex_);
    if (pid_ > 0) ::kill(pid_, signal);
  }

 private:
  int currentPid() {
    MutexLock lock(mutex_);
    return pid_;
  }
  int takePid() {
    MutexLock lock(mutex_);
    int pid = pid_;
    pid_ = 0;
    return pid;
  }

  int readFd_ = -1;  // owned by the thread that runs the child
  mutable Mutex mutex_;
  int pid_ PEMBRIX_GUARDED_BY(mutex_) = 0;  // 0 once reaped
  int status_ = -1;                         // written by the waiting thread
};

class PosixLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<ChildProcess> create() override { return std::make_unique<PosixChild>(); }

  // The new session frees the program from the agent's terminal. True means that it was started,
  // not that it succeeded.
  bool spawnDetached(const std::string& path, const std::vector<std::string>& arguments) override {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    auto argv = argvOf(path, arguments);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return false;
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return true;
  }
};

}  // namespace

// Zero and negative PIDs address whole process groups in kill(2), so they are refused before the
// call.
bool signalProcess(int pid, int signal, std::string* error) {
  if (pid > 0 && ::kill(pid, signal) == 0) return true;
  if (error) *error = "kill(" + std::to_string(pid) + "): " + (pid > 0 ? strerror(errno) : "not a process");
  return false;
}

ProcessLauncher& realProcessLauncher() {
  static PosixLauncher launcher;
  return launcher;
}

ProgramResult runProgram(ProcessLauncher& launcher, const std::string& path,
                         const std::vector<std::string>& arguments) {
  ProgramResult result;
  auto child = launcher.create();
  LaunchError error;
  if (!child->launch(path, arguments, ChildOutput::stdoutPipe, &error)) return result;
  result.started = true;
  for (std::string chunk = child->readChunk(); !chunk.empty(); chunk = child->readChunk()) {
    result.output += chunk;
  }
  result.status = child->waitUntilExit();
  return result;
}

}  // namespace pembrix
