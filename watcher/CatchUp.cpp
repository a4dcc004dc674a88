// SPDX-License-Identifier: GPL-2.0-or-later
#include "watcher/CatchUp.h"

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Memory.h"
#include "platform/Mounts.h"
#include "scanner/ExclusionPatterns.h"
#include "text/SafeText.h"
#include "watcher/EventFilter.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

namespace pembrix {
namespace {

constexpr std::string_view kOverflowLine = "gfslogger: the kernel's event queue overflowed";
constexpr std::int64_t kNanosPerMilli = 1'000'000;
// Progress reaches the status item this often (files queued).
constexpr std::size_t kProgressStep = 500;

// Drops the fraction of a second and gives local time, for log lines only.
std::string timeText(std::int64_t nanos) {
  time_t seconds = static_cast<time_t>(nanos / 1'000'000'000);
  tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  size_t n = strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

std::string joinedRoots(const std::vector<std::string>& roots) {
  std::string text;
  for (const auto& root : roots) text += (text.empty() ? "" : ", ") + safeText(root);
  return text;
}

}  // namespace

// Decides, entry by entry, what one walk queues. Catch-up thread only.
class CatchUp::Visitor final : public FolderVisitor {
 public:
  Visitor(CatchUp& owner, const Walk& walk, const EventFilter& filter, const ExclusionPatterns* exclusions)
      : owner_(owner), walk_(walk), filter_(filter), exclusions_(exclusions) {}

  bool enterFolder(const std::string& path, const FileStamp& stamp, int depth) override {
    leaveForcedAbove(depth);
    // A folder whose files the watch list would not take (a subfolder of a folder watched
    // without its subfolders, the quarantine, a Trash) is not gone into.
    if (!walk_.volume && !filter_.takes(path + "/.")) return false;
    // A folder that changed, or arrived, since: its files may keep their old times.
    if (!forcedAt_ && stamp.ctimeNs >= walk_.since) forcedAt_ = depth;
    return true;
  }

  void regularFile(const std::string& path, const FileStamp& stamp, int depth) override {
    leaveForcedAbove(depth);
    bool forced = walk_.whole || forcedAt_.has_value();
    if (!forced && std::max(stamp.ctimeNs, stamp.mtimeNs) < walk_.since) return;
    if (!walk_.volume && !filter_.takes(path)) return;
    if (exclusions_ && exclusions_->excludes(path)) return;
    if (!owner_.wantsFile(path, stamp)) return;
    {
      MutexLock lock(owner_.lock_);
      owner_.noteQueuedLocked(path, walk_.floor, owner_.now());
      owner_.records_[path].stamp = stamp;
    }
    owner_.host_.queuePath(path);
    if (++queued_ % kProgressStep == 0) owner_.host_.checkingFolders(true, queued_);
  }

  std::size_t queued() const { return queued_; }

 private:
  // If a changed folder set forcedAt_ to 2, entries at depth 3 and below stay forced; the next
  // entry at depth 2 or less lies outside that folder and ends it.
  void leaveForcedAbove(int depth) {
    if (forcedAt_ && depth <= *forcedAt_) forcedAt_.reset();
  }

  CatchUp& owner_;
  const Walk& walk_;
  const EventFilter& filter_;
  const ExclusionPatterns* exclusions_;
  std::optional<int> forcedAt_;  // depth of the changed folder the walk is below, if any
  std::size_t queued_ = 0;
};

CatchUp::CatchUp(CatchUpHost& host, CatchUpOptions options) : host_(host), options_(std::move(options)) {
  if (!options_.now) options_.now = wallClockNanos;
  readWatermark();
}

CatchUp::~CatchUp() = default;

void CatchUp::readWatermark() {
  if (options_.watermarkFile.empty()) return;
  auto text = readFile(options_.watermarkFile);
  if (!text) return;  // a first start: nothing to catch up with
  std::int64_t value = 0;
  const std::string_view digits = *text;
  const char* begin = digits.data();
  const char* end = begin + digits.size();
  auto [at, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || at == begin || value <= 0 || (at != end && *at != '\n')) {
    host_.log().log("The watermark " + safeText(options_.watermarkFile) +
                    " cannot be read; files changed while the agent was not running are not looked for");
    return;
  }
  MutexLock lock(lock_);
  coveredUntil_ = value;
}

void CatchUp::run() {
  auto nextFlush = std::chrono::steady_clock::now() + options_.flushInterval;
  for (;;) {
    std::optional<Walk> walk;
    bool tell = false;
    bool flushNow = false;
    {
      MutexLock lock(lock_);
      auto readyWalk = [&]() PEMBRIX_NO_THREAD_SAFETY_ANALYSIS {
        auto steadyNow = std::chrono::steady_clock::now();
        return std::find_if(walks_.begin(), walks_.end(), [&](const Walk& w) {
          return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(w.notBefore)) <= steadyNow;
        });
      };
      auto deadline = nextFlush;
      for (const Walk& w : walks_) {
        deadline = std::min(deadline, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(w.notBefore)));
      }
      wake_.waitUntil(lock, deadline, [&]() PEMBRIX_NO_THREAD_SAFETY_ANALYSIS {
        return stopRequested_ || flushWanted_ || readyWalk() != walks_.end() || (overflowTellPending_ && !userTold_);
      });
      if (stopRequested_) return;
      if (auto it = readyWalk(); it != walks_.end()) {
        walk = *it;
        running_ = *it;
        walks_.erase(it);
      }
      if (overflowTellPending_ && !userTold_) {
        tell = true;
        userTold_ = true;
      }
      overflowTellPending_ = false;
      flushNow = flushWanted_ || std::chrono::steady_clock::now() >= nextFlush;
      flushWanted_ = false;
    }
    if (tell) host_.tellChangesMissed();
    if (walk) {
      runWalk(*walk);
      MutexLock lock(lock_);
      running_.reset();
      ++walksDone_;
      flushNow = true;
      wake_.broadcast();
    }
    if (flushNow) {
      sweep();
      writeWatermark();
      // What a big walk and the queue's settling of its files took is given back, not kept.
      giveBackFreeMemory();
      nextFlush = std::chrono::steady_clock::now() + options_.flushInterval;
    }
  }
}

void CatchUp::stop() {
  MutexLock lock(lock_);
  stopRequested_ = true;
  wake_.broadcast();
}

// The pending time only moves back while the last queued time follows the newest call: a path
// pending since 100 and queued again at 150 keeps 100 and gets 150. answered() compares that
// second time with the moment a worker took the path.
void CatchUp::noteQueuedLocked(const std::string& path, std::int64_t since, std::int64_t at) {
  Record& record = records_[path];
  record.pendingSince = record.pendingSince ? std::min(*record.pendingSince, since) : since;
  record.lastQueued = at;
}

void CatchUp::queued(const std::string& path) {
  MutexLock lock(lock_);
  std::int64_t t = now();
  noteQueuedLocked(path, t, t);
}

void CatchUp::folderArrived(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::optional<FileStamp> identity = fileStampOf(folder);
  // The watched folder it lies in, for the rate of arrivals there.
  std::string root;
  if (auto list = host_.watchList()) {
    for (const auto& watched : list->watchedFolderList) {
      if ((watched == folder || pathLiesIn(folder, watched)) && watched.size() > root.size()) root = watched;
    }
  }
  MutexLock lock(lock_);
  std::int64_t t = now();
  for (Walk& waiting : walks_) {
    if (!waiting.whole || waiting.volume || waiting.roots.size() != 1) continue;
    const std::string& other = waiting.roots[0];
    if (other == folder || pathLiesIn(folder, other)) return;  // that walk takes it
    if (identity && waiting.identity && identity->device == waiting.identity->device &&
        identity->inode == waiting.identity->inode) {
      waiting.roots[0] = folder;  // renamed before its walk: walked once, by its new name
      return;
    }
  }
  // A waiting timed walk of its watched folder takes it too.
  for (const Walk& waiting : walks_) {
    if (!root.empty() && waiting.deferredRoot == root) return;
  }
  if (!root.empty()) {
    ArrivalRate& rate = arrivals_[root];
    auto steadyNow = std::chrono::steady_clock::now().time_since_epoch().count();
    auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.arrivalWindow).count();
    while (!rate.started.empty() && rate.started.front() <= steadyNow - window) rate.started.pop_front();
    if (rate.started.size() >= options_.arrivalBurst) {
      deferArrivalLocked(root, t, "folders keep arriving there");
      return;
    }
    if (walks_.size() >= options_.maxPendingWalks) {
      deferArrivalLocked(root, t, "too many folder checks are waiting");
      return;
    }
    rate.started.push_back(steadyNow);
  }
  // Folders below this one that wait for their own walk are taken by this one.
  std::erase_if(walks_, [&](const Walk& waiting) {
    return waiting.whole && !waiting.volume && waiting.roots.size() == 1 && pathLiesIn(waiting.roots[0], folder);
  });
  Walk walk;
  walk.roots = {folder};
  walk.since = std::numeric_limits<std::int64_t>::min();
  walk.whole = true;
  walk.floor = t;
  walk.identity = identity;
  walk.why = "a folder arrived";
  askWalkLocked(std::move(walk));
}

void CatchUp::deferArrivalLocked(const std::string& root, std::int64_t at, const std::string& why) {
  // A moved-in folder has a new change time, so the walk goes into it whole. Its files are looked
  // at from well before the first arrival it stands for: the logger's lines lag in a storm.
  auto steadyNow = std::chrono::steady_clock::now().time_since_epoch().count();
  auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.arrivalWindow).count();
  std::int64_t since = at - options_.margin.count() * kNanosPerMilli - window;
  Walk walk;
  walk.roots = {root};
  walk.since = since;
  walk.floor = since;
  walk.notBefore = steadyNow + window;
  walk.deferredRoot = root;
  walk.why = "folders arrived in a burst";
  host_.log().log("Folders keep arriving in " + safeText(root) + " (" + why +
                  "); they are not checked one by one but together, for files changed since " + timeText(since) +
                  ", in " + std::to_string((options_.arrivalWindow.count() + 999) / 1000) + " s");
  // The bound holds for this walk too: the oldest waiting arrival walk in the same folder makes
  // room, and is told. (Without one, this walk goes beyond the bound: one per watched folder.)
  if (walks_.size() >= options_.maxPendingWalks) {
    auto dropped = std::find_if(walks_.begin(), walks_.end(), [&](const Walk& w) {
      return w.whole && !w.volume && w.roots.size() == 1 && pathLiesIn(w.roots[0], root);
    });
    if (dropped != walks_.end()) {
      host_.log().log("Not checking " + safeText(dropped->roots[0]) +
                      " on its own: too many folder checks are waiting; the check of " + safeText(root) +
                      " takes what changed");
      walk.since = std::min(walk.since, dropped->floor - options_.margin.count() * kNanosPerMilli);
      walk.floor = std::min(walk.floor, dropped->floor);
      walks_.erase(dropped);
    }
  }
  askWalkLocked(std::move(walk));
}

void CatchUp::volumeAppeared(const std::string& mountPoint) {
  MutexLock lock(lock_);
  Walk walk;
  walk.roots = {mountPoint};
  walk.since = std::numeric_limits<std::int64_t>::min();
  walk.whole = true;
  walk.volume = true;
  walk.floor = now();
  walk.why = "a volume was mounted";
  askWalkLocked(std::move(walk));
}

void CatchUp::loggerOutput() {
  MutexLock lock(lock_);
  std::int64_t t = now();
  // Finds where the present stretch of output began. After a silence longer than quietGap the
  // stretch starts at the last output before it: with a gap of 1000 ms, output at 5 s and then at
  // 7 s sets stretchStart_ to 5 s. overflowLocked() looks back to that point.
  if (t - lastOutput_ > options_.quietGap.count() * kNanosPerMilli) stretchStart_ = lastOutput_;
  lastOutput_ = t;
}

// Answers true when the line was a logger message handled here. The watching line must match in
// full, the overflow line only by its beginning, and an overflow counts only while the logger is
// covering.
bool CatchUp::loggerSaid(std::string_view line) {
  MutexLock lock(lock_);
  if (line == kLoggerWatchingLine) {
    loggerReadyLocked();
    return true;
  }
  if (line.starts_with(kOverflowLine) && covering_) {
    overflowLocked();
    return true;
  }
  return false;
}

void CatchUp::loggerReadyLocked() {
  if (covering_) return;
  std::int64_t t = now();
  // Unset when no watermark was read and no logger has ended yet; then there is no gap to search
  // and no walk is asked for.
  std::optional<std::int64_t> gapStart = coveredUntil_;
  if (gapStart) {
    // Computed before the logger counts as watching again: from the gap's start on.
    std::int64_t since = *gapStart;
    for (const auto& [path, record] : records_) {
      if (record.pendingSince) since = std::min(since, *record.pendingSince);
    }
    Walk walk;
    // Only the search reaches back by the margin; the floor stays at the gap's start. With
    // coverage until 1000 s, a path pending since 990 s and a margin of 2 s, the walk looks from
    // 988 s and holds the watermark at 990 s.
    walk.since = since - options_.margin.count() * kNanosPerMilli;
    walk.floor = since;
    walk.why = "gfslogger started watching";
    askWalkLocked(std::move(walk));
  }
  // The walk is already in walks_ and the lock still held, so the watermark cannot jump to the
  // present before the gap has been searched.
  covering_ = true;
  coveringSince_ = lastOutput_ = stretchStart_ = t;
  flushWanted_ = true;
  wake_.broadcast();
}

void CatchUp::overflowLocked() {
  if (!covering_) return;
  std::int64_t since = stretchStart_;
  for (const auto& [path, record] : records_) {
    if (record.pendingSince) since = std::min(since, *record.pendingSince);
  }
  since -= options_.margin.count() * kNanosPerMilli;
  overflowTellPending_ = true;
  // One overflow walk waits at a time: later overflows widen it instead of adding walks.
  for (Walk& waiting : walks_) {
    if (!waiting.overflow) continue;
    waiting.since = std::min(waiting.since, since);
    waiting.floor = std::min(waiting.floor, since);
    return;
  }
  auto steadyNow = std::chrono::steady_clock::now().time_since_epoch().count();
  auto spacing = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.overflowWalkSpacing).count();
  Walk walk;
  walk.since = since;
  walk.floor = since;
  walk.overflow = true;
  walk.notBefore = lastOverflowWalk_ == 0 ? steadyNow : std::max<std::int64_t>(steadyNow, lastOverflowWalk_ + spacing);
  lastOverflowWalk_ = walk.notBefore;
  walk.why = "the kernel's event queue overflowed";
  host_.log().log(
      "gfslogger reported that the kernel's event queue overflowed, so some file changes were not reported; "
      "the watched folders are checked for files changed since " +
      timeText(since));
  askWalkLocked(std::move(walk));
}

void CatchUp::askWalkLocked(Walk walk) {
  walks_.push_back(std::move(walk));
  wake_.broadcast();
}

void CatchUp::loggerEnded() {
  MutexLock lock(lock_);
  if (!covering_) return;
  covering_ = false;
  // Fixes the start of the gap that loggerReadyLocked() searches when a logger watches again.
  coveredUntil_ = now();
  flushWanted_ = true;
  wake_.broadcast();
}

void CatchUp::taken(const std::vector<std::string>& paths) {
  std::vector<std::optional<FileStamp>> stamps;
  stamps.reserve(paths.size());
  // Stamps are read before lock_ is taken, so disk access does not hold up other threads. A file
  // that changes after this point has a different stamp, and a later walk does not mistake it for
  // the one taken.
  for (const auto& path : paths) stamps.push_back(fileStampOf(path));
  MutexLock lock(lock_);
  std::int64_t t = now();
  for (size_t i = 0; i < paths.size(); ++i) {
    Record& record = records_[paths[i]];
    record.takenAt = t;
    record.stamp = stamps[i];
  }
}

void CatchUp::answered(const std::vector<std::string>& paths) {
  MutexLock lock(lock_);
  for (const auto& path : paths) {
    auto it = records_.find(path);
    if (it == records_.end() || !it->second.pendingSince) continue;
    Record& record = it->second;
    // Queued again after the worker took it: that change waits for a result of its own.
    if (record.lastQueued <= record.takenAt) {
      record.pendingSince.reset();
    } else {
      // Queued at 100, taken at 120 and queued again at 130: the answer covers only what was taken
      // at 120, so the path stays pending, now from 120 instead of 100.
      record.pendingSince = std::max(*record.pendingSince, record.takenAt);
    }
  }
}

// Only the hold on the watermark goes; the records and their stamps stay.
void CatchUp::forgetPending() {
  MutexLock lock(lock_);
  for (auto& [path, record] : records_) record.pendingSince.reset();
}

void CatchUp::watchListChanged(const WatchList& before, const WatchList& after) {
  std::vector<std::string> added;
  for (const auto& folder : after.watchedFolderList) {
    const auto& old = before.watchedFolderList;
    bool wasThere = std::find(old.begin(), old.end(), folder) != old.end();
    // A folder without an entry in checkSubDirs counts as watched without its subfolders.
    auto flagBefore = before.checkSubDirs.find(folder);
    auto flagAfter = after.checkSubDirs.find(folder);
    // A folder now watched with its subfolders that was watched without them adds folders too.
    bool deeper = wasThere && flagAfter != after.checkSubDirs.end() && flagAfter->second &&
                  (flagBefore == before.checkSubDirs.end() || !flagBefore->second);
    if ((!wasThere || deeper) && std::find(added.begin(), added.end(), folder) == added.end()) {
      added.push_back(folder);
    }
  }
  if (added.empty()) return;
  MutexLock lock(lock_);
  if (!covering_) return;  // the next logger's start walks every folder anyway
  auto w = watermarkLocked();
  if (!w) return;
  Walk walk;
  walk.roots = std::move(added);
  walk.since = *w - options_.margin.count() * kNanosPerMilli;
  walk.floor = *w;
  walk.why = "folders were added to the watch list";
  askWalkLocked(std::move(walk));
}

// Starts from the present while a logger covers, otherwise from the moment coverage ended, and
// lowers that to the oldest unfinished work. Covering at 500 with a path pending since 480 and a
// waiting walk with floor 450 gives 450. The result is empty when no coverage is known at all.
std::optional<std::int64_t> CatchUp::watermarkLocked() {
  std::optional<std::int64_t> w;
  if (covering_) {
    w = now();
  } else {
    w = coveredUntil_;
  }
  if (!w) return std::nullopt;
  for (const auto& [path, record] : records_) {
    if (record.pendingSince) w = std::min(*w, *record.pendingSince);
  }
  for (const Walk& walk : walks_) w = std::min(*w, walk.floor);
  if (running_) w = std::min(*w, running_->floor);
  return w;
}

std::optional<std::int64_t> CatchUp::watermark() {
  MutexLock lock(lock_);
  return watermarkLocked();
}

bool CatchUp::walking() {
  MutexLock lock(lock_);
  return running_.has_value() || !walks_.empty();
}

std::size_t CatchUp::walksWaiting() {
  MutexLock lock(lock_);
  return walks_.size();
}

std::size_t CatchUp::walksDone() {
  MutexLock lock(lock_);
  return walksDone_;
}

// Keeps overlapping walks from queuing the same unchanged file twice. A path without a record is
// wanted. It takes lock_ itself, so the caller must not hold it.
bool CatchUp::wantsFile(const std::string& path, const FileStamp& stamp) {
  MutexLock lock(lock_);
  auto it = records_.find(path);
  if (it == records_.end()) return true;
  const Record& record = it->second;
  // Taken by a worker, or queued by a walk, with this very stamp: unchanged since.
  if (record.stamp && *record.stamp == stamp) return false;
  // Waiting in the queue since after its last change: its scan reads what is there now.
  if (record.pendingSince && record.takenAt < record.lastQueued && stamp.ctimeNs <= record.lastQueued) return false;
  return true;
}

// Runs on the caller's thread and enters neither walks_ nor running_, so walking() does not report
// it. Only the records of the files it queues hold the watermark back.
std::size_t CatchUp::walkNow(const std::vector<std::string>& roots, std::int64_t since, bool whole) {
  Walk walk;
  walk.roots = roots;
  walk.since = since;
  walk.whole = whole;
  walk.floor = since;
  walk.why = "asked for";
  return runWalk(walk);
}

std::size_t CatchUp::runWalk(const Walk& walk) {
  auto list = host_.watchList();
  if (!list && !walk.volume) return 0;
  if (!list) list = std::make_shared<const WatchList>();
  auto exclusions = host_.exclusions();
  auto trash = host_.makeTrashTest();
  trash->refresh();
  EventFilter filter(*trash);
  filter.useWatchList(list);

  std::vector<std::string> roots = walk.roots;
  if (roots.empty()) {
    for (const auto& folder : list->watchedFolderList) {
      if (std::find(roots.begin(), roots.end(), folder) == roots.end()) roots.push_back(folder);
    }
  }
  if (roots.empty()) return 0;
  Log& log = host_.log();
  if (walk.whole) {
    log.log("Checking " + joinedRoots(roots) + " (" + walk.why + ")");
  } else {
    log.log("Checking " + joinedRoots(roots) + " for files changed since " + timeText(walk.since) + " (" + walk.why +
            ")");
  }
  host_.checkingFolders(true, 0);
  std::size_t entries = 0, queued = 0;
  for (const auto& root : roots) {
    // A folder that arrived where the watch list takes no file, or a watched folder that the
    // same walk covers from a folder above it, is not walked on its own.
    if (!walk.volume && !filter.takes(root + "/.")) continue;
    bool nested = !walk.volume && std::any_of(roots.begin(), roots.end(), [&](const std::string& other) {
      auto flag = list->checkSubDirs.find(other);
      return other != root && pathLiesIn(root, other) && flag != list->checkSubDirs.end() && flag->second;
    });
    if (nested) continue;
    Visitor visitor(*this, walk, filter, exclusions.get());
    WalkOutcome outcome = walkFolder(root, options_.bounds, visitor);
    entries += outcome.entries;
    queued += visitor.queued();
    if (outcome.entryBoundHit) {
      log.log("Checking " + safeText(root) + " stopped after " + std::to_string(outcome.entries) +
              " entries: files changed below it since then may not be scanned");
    }
    if (outcome.depthBoundHit) {
      log.log("Checking " + safeText(root) + " left out folders more than " + std::to_string(options_.bounds.maxDepth) +
              " levels deep or with paths too long to open, the first " + safeText(outcome.firstLeftOut));
      bool first;
      {
        MutexLock lock(lock_);
        first = !leftOutTold_;
        leftOutTold_ = true;
      }
      if (first) host_.tellFolderLeftOut(outcome.firstLeftOut);
    }
  }
  log.log("Checked " + std::to_string(entries) + " entries in " + joinedRoots(roots) + ": " + std::to_string(queued) +
          " files queued");
  host_.checkingFolders(false, queued);
  return queued;
}

// Works in three steps: collect old entries that no worker has taken since they were last queued,
// look at the files without the lock, then settle them under the lock.
void CatchUp::sweep() {
  std::vector<std::pair<std::string, std::int64_t>> due;
  {
    MutexLock lock(lock_);
    std::int64_t oldest = now() - options_.sweepAge.count() * kNanosPerMilli;
    for (const auto& [path, record] : records_) {
      if (record.pendingSince && record.takenAt < record.lastQueued && record.lastQueued < oldest) {
        due.emplace_back(path, record.lastQueued);
      }
    }
  }
  // Gone, a folder or empty: the queue drops such a path without a result, and needs none.
  std::vector<std::pair<std::string, std::int64_t>> settled;
  for (const auto& [path, lastQueued] : due) {
    FileInfo info = fileInfo(path);
    if (!info.exists || info.isDirectory || info.size == 0) settled.emplace_back(path, lastQueued);
  }
  MutexLock lock(lock_);
  for (const auto& [path, lastQueued] : settled) {
    auto it = records_.find(path);
    // A different lastQueued means the path was queued again while the files were looked at; that
    // newer change stays pending.
    if (it != records_.end() && it->second.lastQueued == lastQueued) it->second.pendingSince.reset();
  }
  // Pending records are kept even above the limit, because losing one would let the watermark pass
  // a change that still waits for its result.
  if (records_.size() > options_.maxRecords) {
    // Only what no walk would skip is forgotten: a file forgotten here may be queued again.
    std::erase_if(records_, [](const auto& entry) { return !entry.second.pendingSince; });
  }
}

void CatchUp::writeWatermark() {
  if (options_.watermarkFile.empty()) return;
  // A value computed earlier must never land after one computed later.
  MutexLock writing(writeLock_);
  std::optional<std::int64_t> w;
  {
    MutexLock lock(lock_);
    w = watermarkLocked();
  }
  if (!w) return;
  std::string error;
  createDirectories(parentPath(options_.watermarkFile), 0700);
  if (!writeFileAtomically(options_.watermarkFile, std::to_string(*w) + "\n", 0600, &error)) {
    host_.log().log("The watermark " + safeText(options_.watermarkFile) + " cannot be written: " + safeText(error));
  }
}

// Does the same as a flush round of run(); writeLock_ keeps the two writes apart if both happen at
// once.
void CatchUp::flush() {
  sweep();
  writeWatermark();
}

}  // namespace pembrix
