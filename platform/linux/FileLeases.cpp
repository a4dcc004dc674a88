// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/FileLeases.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace pembrix {
namespace {

constexpr int kProbeFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

std::atomic<std::int64_t> longestWindowNs{0};

std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

class KernelLeases final : public FileLeases {
 public:
  KernelLeases() {
    // A lease broken while held signals its owner, the whole process, with SIGIO, whose default
    // action ends it. The disposition is process-wide, so ignoring it covers every thread, and an
    // ignored signal is dropped when sent. F_SETSIG would only pick another signal whose
    // disposition matters just the same. A handler someone set stays; children get the default
    // back at their start.
    struct sigaction current {};
    if (sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL && !(current.sa_flags & SA_SIGINFO)) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGIO, &ignore, nullptr);
    }
  }

  WriterCheck writers(const std::string& path) override {
    // Only the owner may take a lease without CAP_LEASE; a file of another user's is not even
    // opened, though this process could: its writers never wait for us, and its owner's
    // watchers see no open of ours.
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != geteuid()) {
      return WriterCheck::cannotTell;
    }
    Descriptor file(open(path.c_str(), kProbeFlags));
    if (file.fd < 0) return WriterCheck::cannotTell;
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return WriterCheck::cannotTell;
    std::int64_t taken = monotonicNs();
    if (fcntl(file.fd, F_SETLEASE, F_RDLCK) != 0) {
      // EAGAIN: a writer holds it open (or another process holds a conflicting lease, which
      // only a writer's lease can be). EACCES, EINVAL, ENOLCK: no answer here.
      return errno == EAGAIN ? WriterCheck::writerOpen : WriterCheck::cannotTell;
    }
    fcntl(file.fd, F_SETLEASE, F_UNLCK);
    std::int64_t window = monotonicNs() - taken;
    for (std::int64_t longest = longestWindowNs.load(std::memory_order_relaxed);
         window > longest && !longestWindowNs.compare_exchange_weak(longest, window, std::memory_order_relaxed);) {}
    return WriterCheck::noWriter;
  }
};

}  // namespace

FileLeases& systemFileLeases() {
  static KernelLeases leases;
  return leases;
}

std::chrono::nanoseconds longestLeaseWindow() { return std::chrono::nanoseconds(longestWindowNs.load()); }

std::optional<FileVersion> regularFileVersion(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileVersion stamp;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtimeNs = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.ctimeNs = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  return stamp;
}

}  // namespace pembrix
