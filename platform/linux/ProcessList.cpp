// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/ProcessList.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace pembrix {
namespace {

// A file of /proc/PID; none when the process is gone or may not be read. Plain read(2): a
// process that ends while it is read gives ESRCH, which must not throw.
std::optional<std::string> readWhole(const std::string& path) {
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) close(fd);
    }
  } file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// A link of /proc/PID ("exe", "cwd"); empty when it may not be read (another user's process
// for an agent that is not root) or is gone.
std::string linkTarget(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return {};
  std::string target(buffer, static_cast<size_t>(length));
  // An executable replaced on disk (a package upgrade) still runs: the kernel marks the name.
  static const std::string kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    target.resize(target.size() - kDeleted.size());
  }
  return target;
}

// The text after "KEY:" on its line of /proc/PID/status, leading blanks skipped.
std::optional<std::string> statusField(const std::string& status, const std::string& key) {
  const std::string prefix = key + ":";
  for (size_t start = 0; start < status.size();) {
    size_t end = status.find('\n', start);
    if (end == std::string::npos) end = status.size();
    if (status.compare(start, prefix.size(), prefix) == 0) {
      size_t begin = status.find_first_not_of(" \t", start + prefix.size());
      return begin == std::string::npos || begin >= end ? std::string() : status.substr(begin, end - begin);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<long> pidOf(const char* name) {
  if (*name < '1' || *name > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long pid = std::strtol(name, &end, 10);
  if (errno != 0 || *end != '\0' || pid <= 0) return std::nullopt;
  return pid;
}

class ProcFileSystemList final : public ProcessList {
 public:
  std::vector<ProcessInfo> processes() override {
    std::vector<ProcessInfo> found;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return found;
    while (dirent* entry = readdir(proc.get())) {
      auto pid = pidOf(entry->d_name);
      if (!pid) continue;
      const std::string base = std::string("/proc/") + entry->d_name;
      auto cmdline = readWhole(base + "/cmdline");
      auto status = readWhole(base + "/status");
      if (!cmdline || !status) continue;
      auto info = processInfoFromProc(*pid, *cmdline, *status);
      if (!info) continue;
      info->executable = linkTarget(base + "/exe");
      info->workingFolder = linkTarget(base + "/cwd");
      found.push_back(std::move(*info));
    }
    return found;
  }

  unsigned ownRealUid() override { return static_cast<unsigned>(getuid()); }

  bool hasEnded(long pid) override {
    auto status = readWhole("/proc/" + std::to_string(pid) + "/status");
    if (!status) return true;
    // "State:\tZ (zombie)", or "X (dead)" for the instant before it is gone.
    auto state = statusField(*status, "State");
    return !state || state->starts_with('Z') || state->starts_with('X');
  }
};

}  // namespace

std::optional<ProcessInfo> processInfoFromProc(long pid, const std::string& cmdline, const std::string& status) {
  // Kernel threads and zombies have no command line.
  if (cmdline.empty()) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.name = statusField(status, "Name").value_or("");
  if (auto uid = statusField(status, "Uid")) {
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(uid->c_str(), &end, 10);
    if (errno == 0 && end != uid->c_str() && value <= UINT_MAX) info.realUid = static_cast<unsigned>(value);
  }
  // Arguments end in NUL; a process that rewrote its own command line may leave no last NUL.
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    info.arguments.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return info;
}

ProcessList& realProcessList() {
  static ProcFileSystemList list;
  return list;
}

}  // namespace pembrix
