// SPDX-License-Identifier: GPL-2.0-or-later
#include "LoggerProcess.h"

#include "gfslogger/LineCodec.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace pembrix::gfstest {

std::string loggerPath() { return GFSLOGGER_PATH; }

bool LoggerProcess::launch(const std::vector<std::string>& argv, bool sharedPipe) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    launchError_ = std::string("pipe2: ") + std::strerror(errno);
    return false;
  }
  stdout_.reset(outPipe[0]);
  stderr_.reset(errPipe[0]);
  UniqueFd outWrite(outPipe[1]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sharedPipe ? outWrite.get() : errWrite.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    launchError_ = "posix_spawn " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  pidFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!pidFd_.valid()) {
    launchError_ = std::string("pidfd_open: ") + std::strerror(errno);
    return false;
  }
  if (sharedPipe) stderr_.reset();
  return true;
}

LoggerProcess::~LoggerProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  }
}

bool LoggerProcess::readSome(UniqueFd& fd, std::string& into) {
  char buffer[65536];
  const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, readChunk_));
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
  return false;
}

void LoggerProcess::splitLines() {
  for (;;) {
    const std::size_t end = out_.find('\n', consumed_);
    if (end == std::string::npos) return;
    lines_.push_back(out_.substr(consumed_, end - consumed_));
    consumed_ = end + 1;
  }
}

int LoggerProcess::pollPipes(pollfd* fds, Sink* sinks, int first) {
  int count = first;
  for (auto [fd, text] : {std::pair{&stdout_, &out_}, std::pair{&stderr_, &err_}}) {
    if (fd->valid()) {
      fds[count] = {fd->get(), POLLIN, 0};
      sinks[count++] = {fd, text};
    }
  }
  return count;
}

void LoggerProcess::pump(std::chrono::milliseconds timeout) {
  int wait = static_cast<int>(timeout.count());
  for (;;) {
    pollfd fds[2];
    Sink sinks[2];
    const int count = pollPipes(fds, sinks, 0);
    if (count == 0 || ::poll(fds, count, wait) <= 0) break;
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents != 0) readSome(*sinks[i].fd, *sinks[i].text);
    }
    wait = 0;  // then take what is there without waiting
  }
  splitLines();
}

std::optional<std::size_t> LoggerProcess::findPath(const std::string& path, std::size_t from) const {
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (decodeLoggerLine(lines_[i]) == path) return i;
  }
  return std::nullopt;
}

bool LoggerProcess::waitForPath(const std::string& path, std::chrono::milliseconds timeout, std::size_t from) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (findPath(path, from)) return true;
    from = lines_.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || (!stdout_.valid() && !stderr_.valid())) return false;
    pump(std::min(left, 100ms));
  }
}

bool LoggerProcess::waitForError(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (err_.find(text) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || (!stdout_.valid() && !stderr_.valid())) return false;
    pump(std::min(left, 100ms));
  }
}

void LoggerProcess::sendSignal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> LoggerProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  bool exited = false;
  while (!exited || stdout_.valid() || stderr_.valid()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd fds[3];
    Sink sinks[3];
    int first = 0;
    if (!exited) fds[first++] = {pidFd_.get(), POLLIN, 0};
    const int count = pollPipes(fds, sinks, first);
    if (::poll(fds, count, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
    if (first == 1 && fds[0].revents != 0) exited = true;
    for (int i = first; i < count; ++i) {
      if (fds[i].revents != 0) readSome(*sinks[i].fd, *sinks[i].text);
    }
  }
  splitLines();
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  status_ = status;
  return status_;
}

TempTree::TempTree(const std::string& parent) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string name = (parent.empty() ? (tmpdir && *tmpdir ? tmpdir : "/tmp") : parent) + "/gfslogger-test-XXXXXX";
  if (::mkdtemp(name.data()) != nullptr) {
    path_ = name;
    ::chmod(name.c_str(), 0755);
  }
}

TempTree::~TempTree() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TmpfsMount::TmpfsMount(std::string mountPoint, const char* fsType) : mountPoint_(std::move(mountPoint)) {
  if (::mkdir(mountPoint_.c_str(), 0755) != 0 && errno != EEXIST) {
    error_ = std::string("mkdir: ") + std::strerror(errno);
    return;
  }
  const char* options = std::strcmp(fsType, "tmpfs") == 0 ? "size=16m,mode=0755" : "mode=0755";
  if (::mount("gfslogger-test", mountPoint_.c_str(), fsType, 0, options) != 0) {
    error_ = std::string("mount ") + fsType + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

bool TmpfsMount::unmount() {
  if (!mounted_) return true;
  if (::umount2(mountPoint_.c_str(), 0) != 0) {
    error_ = std::string("umount: ") + std::strerror(errno);
    return false;
  }
  mounted_ = false;
  return true;
}

TmpfsMount::~TmpfsMount() {
  if (!unmount()) ::umount2(mountPoint_.c_str(), MNT_DETACH);  // busy: let it go once it is free
}

bool writeFile(const std::string& path, const std::string& text, int mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return false;
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool waitUntilWatching(LoggerProcess& logger, const std::string& folder, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (int attempt = 0; Clock::now() < deadline; ++attempt) {
    const std::string probe = folder + "/.probe-" + std::to_string(attempt);
    // Only a report of this write counts: an earlier mount at the same point may have
    // reported the same probe path.
    const std::size_t before = logger.lines().size();
    if (!writeFile(probe, "probe")) return false;
    if (logger.waitForPath(probe, 250ms, before)) return true;
  }
  return false;
}

int runAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  std::vector<std::string> argCopy = argv, envCopy = env;
  for (std::string& arg : argCopy) args.push_back(arg.data());
  args.push_back(nullptr);
  for (std::string& entry : envCopy) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

TestUser::TestUser() {
  std::random_device random;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", random());
  name_ = std::string("pvt-") + suffix;
  const int status =
      runAndWait({"/usr/sbin/useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_},
                 {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  if (status != 0) return;
  if (const passwd* pw = ::getpwnam(name_.c_str())) {
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
}

TestUser::~TestUser() {
  if (valid()) runAndWait({"/usr/sbin/userdel", name_}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
}

}  // namespace pembrix::gfstest
