// SPDX-License-Identifier: GPL-2.0-or-later
// The catch-up after every gap in watching: a watermark kept in the agent's state folder, and
// walks of the watched folders that queue what changed while nobody was looking.
//
// The watermark is the earlier of the oldest queued change that has no result yet and how far
// the logger has delivered events (up to now while a logger watches; the moment it ended, or the
// start of the output that an overflow cut, once it has not). After a gap — the agent's start
// with a watermark from an earlier run, a logger restart, an overflow, a wake, folders added to
// the watch list — the affected folders are walked and every regular file whose ctime or mtime
// is at or after the watermark minus a margin is queued, and every file below a folder whose
// ctime is. A folder reported as moved into place is walked whole.
//
// Threads: the watcher thread tells what the logger said; the scan workers tell which paths they
// took and answered; the main thread asks for walks and flushes. Walks, the sweep of pending
// changes and the periodic writes run on the catch-up thread (run). Locks: writeLock_ (around a
// write of the file) before lock_; nothing of the host but its log is called with lock_ held.
#pragma once

#include "watcher/WatchList.h"
#include "platform/FolderWalk.h"
#include "platform/Threads.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pembrix {

class ExclusionPatterns;
class Log;
class TrashTest;

// What the catch-up needs of the agent.
class CatchUpHost {
 public:
  virtual ~CatchUpHost() = default;
  virtual Log& log() = 0;
  // The watch list in force. Any thread.
  virtual std::shared_ptr<const WatchList> watchList() = 0;
  // The exclusion patterns in force, or none. Any thread.
  virtual std::shared_ptr<const ExclusionPatterns> exclusions() = 0;
  // Hands a path to the scan queue. Catch-up thread.
  virtual void queuePath(const std::string& path) = 0;
  // Tells the user that changes were missed (once per run). Catch-up thread.
  virtual void tellChangesMissed() = 0;
  // A walk started or went on (`running`, files queued so far) or ended. Catch-up thread.
  virtual void checkingFolders(bool running, std::size_t queued) = 0;
  virtual std::unique_ptr<TrashTest> makeTrashTest() = 0;
  // A walk had to leave `folder` out (too deep): told once per run, naming it. Catch-up thread.
  virtual void tellFolderLeftOut(const std::string& folder) { (void)folder; }
};

struct CatchUpOptions {
  // The watermark's file; empty: none is read or written (nothing is walked after a start).
  std::string watermarkFile;
  // Subtracted from the watermark before files are compared with it: events under way when a
  // logger ended, and clocks that step.
  std::chrono::milliseconds margin{5000};
  // How often the watermark is written while nothing else writes it.
  std::chrono::milliseconds flushInterval{30000};
  // Overflow-driven walks start at most this often.
  std::chrono::milliseconds overflowWalkSpacing{30000};
  // A queued change still without a result after this long is checked: gone, a folder or empty,
  // it needs none.
  std::chrono::milliseconds sweepAge{5000};
  // A pause in the logger's output this long starts a new stretch of output (see overflow).
  std::chrono::milliseconds quietGap{1000};
  // Arrival walks per watched folder: at most arrivalBurst within arrivalWindow; later arrivals
  // there wait for one walk of that folder at the window's end, which queues what changed.
  std::size_t arrivalBurst = 16;
  std::chrono::milliseconds arrivalWindow{10000};
  // Walks waiting at most; what the bound drops is told and left to a timed walk.
  std::size_t maxPendingWalks = 256;
  WalkBounds bounds;
  // At most this many records of queued and answered paths are kept.
  std::size_t maxRecords = 200'000;
  // Wall clock in nanoseconds (the clock of file times).
  std::function<std::int64_t()> now;
};

class CatchUp {
 public:
  // Reads the watermark file, if any. The host outlives this object.
  CatchUp(CatchUpHost& host, CatchUpOptions options);
  ~CatchUp();
  CatchUp(const CatchUp&) = delete;
  CatchUp& operator=(const CatchUp&) = delete;

  // Body of the catch-up thread; returns after stop().
  void run() PEMBRIX_EXCLUDES(lock_);
  void stop() PEMBRIX_EXCLUDES(lock_);

  // ---- the watcher thread
  // A path from the logger was handed to the scan queue.
  void queued(const std::string& path) PEMBRIX_EXCLUDES(lock_);
  // A folder the logger reported as moved into place (a line ending in "/"). Not walked again
  // while a walk of it (the same folder, also under its former name) or of a folder above it
  // waits; bursts and the bound on waiting walks leave it to a timed walk of its watched folder.
  void folderArrived(const std::string& path) PEMBRIX_EXCLUDES(lock_);

  // ---- the main thread
  // A volume was mounted that is to be scanned whole: its files are listed one by one.
  void volumeAppeared(const std::string& mountPoint) PEMBRIX_EXCLUDES(lock_);
  // Some output came from the logger.
  void loggerOutput() PEMBRIX_EXCLUDES(lock_);
  // A line of the logger's own words. True when it was its sign of watching or an overflow
  // report while it watched: those are acted on here (the overflow logged once per walk).
  bool loggerSaid(std::string_view line) PEMBRIX_EXCLUDES(lock_);
  // The logger's run has ended (any reason, also a stop).
  void loggerEnded() PEMBRIX_EXCLUDES(lock_);

  // ---- the scan workers
  void taken(const std::vector<std::string>& paths) PEMBRIX_EXCLUDES(lock_);
  // Each of `paths` has its line in the scan log (a result, an exclusion, or why not scanned).
  void answered(const std::vector<std::string>& paths) PEMBRIX_EXCLUDES(lock_);

  // ---- the main thread
  // The user dropped everything queued (abort): those changes need no result.
  void forgetPending() PEMBRIX_EXCLUDES(lock_);
  // The watch list was refilled while a logger watches: new folders are walked.
  void watchListChanged(const WatchList& before, const WatchList& after) PEMBRIX_EXCLUDES(lock_);
  // Writes the watermark now (before the agent ends).
  void flush() PEMBRIX_EXCLUDES(lock_);

  // The watermark now, in nanoseconds since the epoch; none before any logger has watched and
  // without a watermark from an earlier run.
  std::optional<std::int64_t> watermark() PEMBRIX_EXCLUDES(lock_);
  // One walk of `roots` on the caller's thread, as the catch-up thread runs it (every file when
  // `whole`, else those changed at or after `since`); answers the number of files queued.
  std::size_t walkNow(const std::vector<std::string>& roots, std::int64_t since, bool whole) PEMBRIX_EXCLUDES(lock_);

  // Walks asked for and not yet finished. Any thread.
  bool walking() PEMBRIX_EXCLUDES(lock_);
  // Walks asked for that have not started. Any thread.
  std::size_t walksWaiting() PEMBRIX_EXCLUDES(lock_);
  // Number of walks finished so far. Any thread.
  std::size_t walksDone() PEMBRIX_EXCLUDES(lock_);

 private:
  struct Walk {
    std::vector<std::string> roots;  // resolved folders (or one arrived folder)
    std::int64_t since;              // files changed at or after this are queued
    bool whole = false;              // an arrived folder: every file, whatever its times
    std::int64_t floor;              // the watermark stays at or before this until done
    std::int64_t notBefore = 0;      // overflow walks wait for their turn
    bool overflow = false;
    bool volume = false;                // a volume root: every file, whatever the watch list says
    std::optional<FileStamp> identity;  // an arrived folder as it was when it arrived
    std::string deferredRoot;           // a timed walk that stands for arrivals in this folder
    std::string why;
  };
  // Arrivals in one watched folder lately.
  struct ArrivalRate {
    std::deque<std::int64_t> started;  // steady-clock times of arrival walks asked for
  };
  struct Record {
    std::optional<std::int64_t> pendingSince;  // the oldest change of it still without a result
    std::int64_t lastQueued = 0;
    std::int64_t takenAt = 0;
    std::optional<FileStamp> stamp;  // as the worker took it, or a walk queued it
  };
  class Visitor;

  std::int64_t now() const { return options_.now(); }
  std::optional<std::int64_t> watermarkLocked() PEMBRIX_REQUIRES(lock_);
  void noteQueuedLocked(const std::string& path, std::int64_t since, std::int64_t at) PEMBRIX_REQUIRES(lock_);
  void askWalkLocked(Walk walk) PEMBRIX_REQUIRES(lock_);
  // Leaves an arrival in `root` to one timed walk of it (made or widened), and logs why once.
  void deferArrivalLocked(const std::string& root, std::int64_t at, const std::string& why) PEMBRIX_REQUIRES(lock_);
  void loggerReadyLocked() PEMBRIX_REQUIRES(lock_);
  void overflowLocked() PEMBRIX_REQUIRES(lock_);
  // Whether a walk should queue the file: not taken or queued already with this very stamp,
  // nor waiting in the queue since after its last change.
  bool wantsFile(const std::string& path, const FileStamp& stamp) PEMBRIX_EXCLUDES(lock_);
  std::size_t runWalk(const Walk& walk) PEMBRIX_EXCLUDES(lock_);
  void sweep() PEMBRIX_EXCLUDES(lock_);
  void writeWatermark() PEMBRIX_EXCLUDES(lock_, writeLock_);
  void readWatermark();

  CatchUpHost& host_;
  CatchUpOptions options_;

  // Held from computing the watermark to its rename, taken before lock_.
  Mutex writeLock_;
  Mutex lock_ PEMBRIX_ACQUIRED_AFTER(writeLock_);
  CondVar wake_{lock_};
  bool stopRequested_ PEMBRIX_GUARDED_BY(lock_) = false;
  bool flushWanted_ PEMBRIX_GUARDED_BY(lock_) = false;
  std::unordered_map<std::string, Record> records_ PEMBRIX_GUARDED_BY(lock_);
  std::deque<Walk> walks_ PEMBRIX_GUARDED_BY(lock_);
  std::optional<Walk> running_ PEMBRIX_GUARDED_BY(lock_);
  std::size_t walksDone_ PEMBRIX_GUARDED_BY(lock_) = 0;

  // The logger: whether one watches now, and until when the last one did.
  bool covering_ PEMBRIX_GUARDED_BY(lock_) = false;
  std::optional<std::int64_t> coveredUntil_ PEMBRIX_GUARDED_BY(lock_);
  std::int64_t coveringSince_ PEMBRIX_GUARDED_BY(lock_) = 0;
  std::int64_t lastOutput_ PEMBRIX_GUARDED_BY(lock_) = 0;
  std::int64_t stretchStart_ PEMBRIX_GUARDED_BY(lock_) = 0;
  std::int64_t lastOverflowWalk_ PEMBRIX_GUARDED_BY(lock_) = 0;
  bool overflowLogged_ PEMBRIX_GUARDED_BY(lock_) = false;  // for the walk waiting its turn
  bool userTold_ PEMBRIX_GUARDED_BY(lock_) = false;
  std::unordered_map<std::string, ArrivalRate> arrivals_ PEMBRIX_GUARDED_BY(lock_);
  bool leftOutTold_ PEMBRIX_GUARDED_BY(lock_) = false;  // a folder left out by depth, once per run
  bool overflowTellPending_ PEMBRIX_GUARDED_BY(lock_) = false;
};

}  // namespace pembrix
