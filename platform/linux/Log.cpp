// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Log.h"

#include "platform/Threads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

namespace pembrix {
namespace {

// While the scan log cannot be written, this many lines (or bytes) wait in memory; later ones
// are dropped and counted.
constexpr size_t kHeldLinesLimit = 10000;
constexpr size_t kHeldBytesLimit = 8 * 1024 * 1024;
// How often held lines are tried again when nothing else is written.
constexpr auto kRetryInterval = std::chrono::seconds(2);

std::string programName() {
  char buffer[256] = {};
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "pembrix-vaktor";
  std::string path(buffer, static_cast<size_t>(n));
  return path.substr(path.rfind('/') + 1);
}

// Appends `text` whole or not at all: a short write is completed, and when that fails too the
// piece already written is cut off again, so the file never ends in a torn line. Answers 0 or
// the errno of the failed write.
int appendWhole(int fd, const std::string& text) {
  struct stat before {};
  bool regular = fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  // On a full file system the line's room is asked for first, so that no reader ever sees a
  // piece of it written and then cut off again. A file system without fallocate takes the
  // write and the cut below.
  if (regular && !text.empty() &&
      fallocate(fd, FALLOC_FL_KEEP_SIZE, before.st_size, static_cast<off_t>(text.size())) != 0 &&
      (errno == ENOSPC || errno == EDQUOT)) {
    return errno;
  }
  size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (error == 0 || done == 0 || !regular) return error;
  // Cut only our own piece: when another writer appended meanwhile the size tells.
  struct stat after {};
  if (fstat(fd, &after) == 0 && after.st_size == before.st_size + static_cast<off_t>(done)) {
    while (ftruncate(fd, before.st_size) != 0 && errno == EINTR) {}
  }
  return error;
}

// Standard error and standard output, which start-up points at the scan log. Lines that cannot
// be written are held, in order, and written before any later line once the log takes them.
class ProcessLog final : public Log {
 public:
  void log(const std::string& message) override {
    std::string line = stamped(message);
    if (line.empty() || line.back() != '\n') line += '\n';
    append(STDERR_FILENO, std::move(line));
  }

  void printOut(const std::string& text) override {
    // One write per call, so that lines of two workers never interleave inside a line.
    fflush(stdout);
    append(STDOUT_FILENO, text);
  }

  void whenUnwritable(std::function<void(const std::string& reason)> report) override {
    MutexLock lock(lock_);
    report_ = std::move(report);
  }

 private:
  struct Held {
    int fd;
    std::string text;
  };

  std::string stamped(const std::string& message) const {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(stamp + n, sizeof stamp - n, ".%03ld", static_cast<long>(now.tv_usec / 1000));
    return std::string(stamp) + " " + name_ + "[" + std::to_string(getpid()) + "] " + message;
  }

  void append(int fd, std::string text) PEMBRIX_EXCLUDES(lock_) {
    std::function<void(const std::string&)> report;
    std::string reason;
    {
      MutexLock lock(lock_);
      if (!held_.empty()) writeHeld();
      if (held_.empty() && (error_ = appendWhole(fd, text)) == 0) return;
      if (!unwritable_) {
        // The first failure of a streak: said once, in the log when it can be written again and
        // to the user now.
        unwritable_ = true;
        reason = strerror(error_);
        report = report_;
        hold(STDERR_FILENO, stamped("The scan log cannot be written: " + reason + "; holding up to " +
                                    std::to_string(kHeldLinesLimit) + " lines in memory\n"));
        startRetrying();
        retry_.signal();
      }
      hold(fd, std::move(text));
    }
    // Outside the lock: the report may log.
    if (report) report(reason);
  }

  void hold(int fd, std::string text) PEMBRIX_REQUIRES(lock_) {
    if (held_.size() >= kHeldLinesLimit || heldBytes_ + text.size() > kHeldBytesLimit) {
      ++dropped_;
      return;
    }
    heldBytes_ += text.size();
    held_.push_back({fd, std::move(text)});
    ++heldCount_;
  }

  // Writes held lines in order until one fails; once all are out, says how many there were.
  void writeHeld() PEMBRIX_REQUIRES(lock_) {
    while (!held_.empty()) {
      if ((error_ = appendWhole(held_.front().fd, held_.front().text)) != 0) return;
      heldBytes_ -= held_.front().text.size();
      held_.pop_front();
    }
    std::string summary = stamped("The scan log can be written again: " + std::to_string(heldCount_) +
                                  " lines held in memory meanwhile are written above");
    summary += dropped_ ? "; " + std::to_string(dropped_) + " later lines were dropped\n" : "\n";
    if ((error_ = appendWhole(STDERR_FILENO, summary)) != 0) {
      held_.push_back({STDERR_FILENO, summary});  // the streak goes on; this line comes first
      heldBytes_ += summary.size();
      return;
    }
    unwritable_ = false;
    heldCount_ = 0;
    dropped_ = 0;
  }

  // Held lines are tried again now and then even when nothing new is written.
  void startRetrying() PEMBRIX_REQUIRES(lock_) {
    if (retrying_) return;
    retrying_ = true;
    // The log lives as long as the process (processLog never destroys it), and so does this thread.
    startDetachedThread("scanLogRetry", [this] { retryLoop(); });
  }

  void retryLoop() PEMBRIX_EXCLUDES(lock_) {
    MutexLock lock(lock_);
    for (;;) {
      retry_.wait(lock, [this]() PEMBRIX_REQUIRES(lock_) { return unwritable_; });
      retry_.waitUntil(lock, std::chrono::steady_clock::now() + kRetryInterval,
                       [this]() PEMBRIX_REQUIRES(lock_) { return !unwritable_; });
      if (unwritable_) writeHeld();
    }
  }

  const std::string name_ = programName();
  Mutex lock_;
  CondVar retry_{lock_};
  std::deque<Held> held_ PEMBRIX_GUARDED_BY(lock_);
  size_t heldBytes_ PEMBRIX_GUARDED_BY(lock_) = 0;
  size_t heldCount_ PEMBRIX_GUARDED_BY(lock_) = 0;  // held in this streak, written or not yet
  size_t dropped_ PEMBRIX_GUARDED_BY(lock_) = 0;
  bool unwritable_ PEMBRIX_GUARDED_BY(lock_) = false;
  bool retrying_ PEMBRIX_GUARDED_BY(lock_) = false;
  int error_ PEMBRIX_GUARDED_BY(lock_) = 0;
  std::function<void(const std::string&)> report_ PEMBRIX_GUARDED_BY(lock_);
};

}  // namespace

Log& processLog() {
  // Never destroyed: threads that outlive main may still log, and the retry thread lives on.
  static ProcessLog* log = new ProcessLog;
  return *log;
}

bool redirectConsoleTo(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "open(" + path + "): " + strerror(errno);
    return false;
  }
  fflush(stderr);
  fflush(stdout);
  bool ok = dup2(fd, STDERR_FILENO) >= 0 && dup2(fd, STDOUT_FILENO) >= 0;
  if (!ok && error) *error = std::string("dup2: ") + strerror(errno);
  close(fd);
  return ok;
}

}  // namespace pembrix
