// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Log.h"

#include "platform/Threads.h"
#include "platform/linux/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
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

// Where a line goes. The scan log's own descriptor takes the agent's lines and results; the
// console log is standard output and error, which every child inherits.
enum class Target { scanLog, scanOut, console };

// A log file that rotates: `fd` is the scan log's own descriptor, or STDERR_FILENO for the console
// log, whose descriptors 1 and 2 are pointed at each new file.
struct LogFile {
  std::string path;
  int fd = -1;
  bool console = false;
};

// Lines that cannot be written are held, in order, and written before any later line once the
// log takes them. Lock order: lock_ and journalLock_ are each taken alone.
class ProcessLog final : public Log {
 public:
  void log(const std::string& message) override {
    std::string line = stamped(message);
    if (line.empty() || line.back() != '\n') line += '\n';
    append(Target::scanLog, std::move(line));
  }

  void printOut(const std::string& text) override {
    // One write per call, so that lines of two workers never interleave inside a line.
    fflush(stdout);
    append(Target::scanOut, text);
  }

  void printLine(const std::string& text, const LineFacts& facts) override {
    append(Target::scanOut, text);
    tellJournal(text, facts);
  }

  void console(const std::string& source, const std::string& text) override {
    std::string lines;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines += stamped(source + ": " + text.substr(start, end - start)) + '\n';
      start = end + 1;
    }
    if (!lines.empty()) append(Target::console, std::move(lines));
  }

  void configure(const LogSettings& settings) override {
    MutexLock lock(lock_);
    settings_ = settings;
  }

  void whenUnwritable(std::function<void(const std::string& reason)> report) override {
    MutexLock lock(lock_);
    report_ = std::move(report);
  }

  bool open(const std::string& scanLog, const std::string& consoleLog, std::string* error) PEMBRIX_EXCLUDES(lock_) {
    int scan = openAppending(scanLog, error);
    if (scan < 0) return false;
    int console = openAppending(consoleLog, error);
    if (console < 0) {
      close(scan);
      return false;
    }
    MutexLock lock(lock_);
    fflush(stderr);
    fflush(stdout);
    bool ok = dup3(console, STDOUT_FILENO, 0) >= 0 && dup3(console, STDERR_FILENO, 0) >= 0;
    if (!ok && error) *error = std::string("dup3: ") + strerror(errno);
    close(console);
    if (!ok) {
      close(scan);
      return false;
    }
    if (scan_.fd >= 0) close(scan_.fd);
    scan_ = {scanLog, scan, false};
    console_ = {consoleLog, STDERR_FILENO, true};
    return true;
  }

  void sendJournalTo(const std::string& socketPath) PEMBRIX_EXCLUDES(journalLock_) {
    MutexLock lock(journalLock_);
    journal_ = std::make_unique<JournalSocket>(socketPath);
  }

 private:
  struct Held {
    Target target;
    std::string text;
  };

  static int openAppending(const std::string& path, std::string* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && error) *error = "open(" + path + "): " + strerror(errno);
    return fd;
  }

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

  // Before the logs are open, lines go where the process was started: its standard error, and
  // results to its standard output.
  int fdOf(Target target) PEMBRIX_REQUIRES(lock_) {
    if (target == Target::console) return STDERR_FILENO;
    if (scan_.fd >= 0) return scan_.fd;
    return target == Target::scanOut ? STDOUT_FILENO : STDERR_FILENO;
  }

  int write(Target target, const std::string& text) PEMBRIX_REQUIRES(lock_) {
    rotateBefore(target == Target::console ? console_ : scan_, text.size());
    return appendWhole(fdOf(target), text);
  }

  // Between whole lines: a log that the next text would take past the limit is renamed NAME.1
  // (each older one a number up, the last dropped) and a new one started in its place. The new
  // file is made first, so that a log whose folder is full keeps its file and holds nothing back.
  void rotateBefore(LogFile& file, size_t adding) PEMBRIX_REQUIRES(lock_) {
    if (file.fd < 0 || settings_.rotateBytes == 0) return;
    struct stat now {};
    if (fstat(file.fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_size == 0 ||
        static_cast<std::uint64_t>(now.st_size) + adding <= settings_.rotateBytes) {
      return;
    }
    const std::string fresh = file.path + ".new";
    unlink(fresh.c_str());
    int fd = ::open(fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      noteRotationFailure(file, "open(" + fresh + ")");
      return;
    }
    const int generations = settings_.generations;
    if (generations > 0) {
      for (int g = generations; g >= 2; --g) {
        std::string older = file.path + "." + std::to_string(g - 1);
        rename(older.c_str(), (file.path + "." + std::to_string(g)).c_str());
      }
      if (rename(file.path.c_str(), (file.path + ".1").c_str()) != 0) {
        noteRotationFailure(file, "rename(" + file.path + ")");
        close(fd);
        unlink(fresh.c_str());
        return;
      }
    }
    if (rename(fresh.c_str(), file.path.c_str()) != 0) {
      noteRotationFailure(file, "rename(" + fresh + ")");
      if (generations > 0) rename((file.path + ".1").c_str(), file.path.c_str());
      close(fd);
      unlink(fresh.c_str());
      return;
    }
    rotationFailed_ = false;
    if (file.console) {
      // Children started from now on write to the new file; running ones finish the old one.
      fflush(stdout);
      fflush(stderr);
      dup3(fd, STDOUT_FILENO, 0);
      dup3(fd, STDERR_FILENO, 0);
      close(fd);
    } else {
      close(file.fd);
      file.fd = fd;
    }
  }

  // Said once per streak, in the scan log; the log goes on in its old file.
  void noteRotationFailure(const LogFile& file, const std::string& call) PEMBRIX_REQUIRES(lock_) {
    const std::string reason = strerror(errno);
    if (rotationFailed_) return;
    rotationFailed_ = true;
    (void)appendWhole(scan_.fd >= 0 ? scan_.fd : STDERR_FILENO,
                      stamped("Cannot rotate " + file.path + ": " + call + ": " + reason + "; it grows on\n"));
  }

  void append(Target target, std::string text) PEMBRIX_EXCLUDES(lock_) {
    std::function<void(const std::string&)> report;
    std::string reason;
    {
      MutexLock lock(lock_);
      if (!held_.empty()) writeHeld();
      if (held_.empty() && (error_ = write(target, text)) == 0) return;
      if (!unwritable_) {
        // The first failure of a streak: said once, in the log when it can be written again and
        // to the user now.
        unwritable_ = true;
        reason = strerror(error_);
        report = report_;
        hold(Target::scanLog, stamped("The scan log cannot be written: " + reason + "; holding up to " +
                                      std::to_string(kHeldLinesLimit) + " lines in memory\n"));
        startRetrying();
        retry_.signal();
      }
      hold(target, std::move(text));
    }
    // Outside the lock: the report may log.
    if (report) report(reason);
  }

  void hold(Target target, std::string text) PEMBRIX_REQUIRES(lock_) {
    if (held_.size() >= kHeldLinesLimit || heldBytes_ + text.size() > kHeldBytesLimit) {
      ++dropped_;
      return;
    }
    heldBytes_ += text.size();
    held_.push_back({target, std::move(text)});
    ++heldCount_;
  }

  // Writes held lines in order until one fails; once all are out, says how many there were.
  void writeHeld() PEMBRIX_REQUIRES(lock_) {
    while (!held_.empty()) {
      if ((error_ = write(held_.front().target, held_.front().text)) != 0) return;
      heldBytes_ -= held_.front().text.size();
      held_.pop_front();
    }
    std::string summary = stamped("The scan log can be written again: " + std::to_string(heldCount_) +
                                  " lines held in memory meanwhile are written above");
    summary += dropped_ ? "; " + std::to_string(dropped_) + " later lines were dropped\n" : "\n";
    if ((error_ = write(Target::scanLog, summary)) != 0) {
      held_.push_back({Target::scanLog, summary});  // the streak goes on; this line comes first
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

  // The journal gets its copy whether or not the scan log could take the line.
  void tellJournal(const std::string& text, const LineFacts& facts) PEMBRIX_EXCLUDES(lock_, journalLock_) {
    bool clean = false;
    {
      MutexLock lock(lock_);
      clean = settings_.journalCleanResults;
    }
    std::optional<JournalKind> kind = journalKindOf(facts.kind, clean);
    if (!kind) return;
    int error = 0;
    {
      MutexLock lock(journalLock_);
      if (!journal_) return;
      error = journal_->send(journalEntry(*kind, messageOf(text), facts));
    }
    if (error == 0 || error == ENOENT) {
      journalFailing_.store(false);
      return;
    }
    if (!journalFailing_.exchange(true)) {
      log(std::string("The system journal does not take the scan log's lines: ") + strerror(error) +
          "; they are in the scan log only until it takes them again");
    }
  }

  // A scan-log line without its stamp ("YYYY-MM-DD HH:MM:SS ") and line feed.
  static std::string messageOf(const std::string& text) {
    size_t first = text.find(' ');
    size_t second = first == std::string::npos ? std::string::npos : text.find(' ', first + 1);
    std::string message = second == std::string::npos ? text : text.substr(second + 1);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
  }

  const std::string name_ = programName();
  Mutex lock_;
  CondVar retry_{lock_};
  LogFile scan_ PEMBRIX_GUARDED_BY(lock_);
  LogFile console_ PEMBRIX_GUARDED_BY(lock_);
  LogSettings settings_ PEMBRIX_GUARDED_BY(lock_);
  bool rotationFailed_ PEMBRIX_GUARDED_BY(lock_) = false;
  std::deque<Held> held_ PEMBRIX_GUARDED_BY(lock_);
  size_t heldBytes_ PEMBRIX_GUARDED_BY(lock_) = 0;
  size_t heldCount_ PEMBRIX_GUARDED_BY(lock_) = 0;  // held in this streak, written or not yet
  size_t dropped_ PEMBRIX_GUARDED_BY(lock_) = 0;
  bool unwritable_ PEMBRIX_GUARDED_BY(lock_) = false;
  bool retrying_ PEMBRIX_GUARDED_BY(lock_) = false;
  int error_ PEMBRIX_GUARDED_BY(lock_) = 0;
  std::function<void(const std::string&)> report_ PEMBRIX_GUARDED_BY(lock_);
  Mutex journalLock_;
  std::unique_ptr<JournalSocket> journal_ PEMBRIX_GUARDED_BY(journalLock_) =
      std::make_unique<JournalSocket>(kJournalSocket);
  // Set by the first failed send of a streak, cleared by a send that went out; any writer.
  std::atomic<bool> journalFailing_{false};
};

ProcessLog& theProcessLog() {
  // Never destroyed: threads that outlive main may still log, and the retry thread lives on.
  static ProcessLog* log = new ProcessLog;
  return *log;
}

}  // namespace

Log& processLog() { return theProcessLog(); }

bool openLogs(const std::string& scanLog, const std::string& consoleLog, std::string* error) {
  return theProcessLog().open(scanLog, consoleLog, error);
}

void sendJournalTo(const std::string& socketPath) { theProcessLog().sendJournalTo(socketPath); }

}  // namespace pembrix
