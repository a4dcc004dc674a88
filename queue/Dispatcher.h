// SPDX-License-Identifier: GPL-2.0-or-later
// The scan queue: collects changed paths, holds each until its size has stopped changing, and
// hands the ready ones to the scan workers.
//
// Threads: producers (watcher thread, main thread) call addStringToItemList; the dispatcher thread
// runs mainLoop; the two scan workers wait on scannerLock and call copyFromDispatchToScanner; the
// main thread calls abortScans.
//
// Lock order: dispatchLock's mutex before lock4Lists. lock4Lists is never held while a condition's
// mutex is taken, while the file system is asked anything, or while anything is logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Clock.h"
#include "platform/FileLeases.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Threads.h"

namespace pembrix {

// What the measurement pass asks of the file system. The default asks the real one; tests hand
// in one that is slow or hangs, to show that nobody else waits for it.
class PathMeasurer {
 public:
  virtual ~PathMeasurer() = default;
  // `path` is `name` in `folder`; `folder` is null, or not open, when the path is to be measured
  // whole.
  virtual FileInfo measure(const OpenFolder* folder, const char* name, const std::string& path);
  virtual bool isVolumeRoot(const std::string& path);
};

// How a queued path becomes ready: the one mark that lets an entry skip the stability wait.
enum class ReadyWhen : std::uint8_t {
  // Its size has stood for a stability wait and, where the lease can tell, no one writes it
  // (the catch-up's paths, retries).
  sizeStable,
  // A writer closed it or it was moved into place: ready at once when no writer is left.
  writerClosed,
  // Ready at its first measurement, with no wait (a scan the user asked for).
  atOnce,
};

// Where a queued path stands between two measurements.
struct SettleState {
  enum class Kind { unmeasured, measured, ready, discard };
  Kind kind = Kind::unmeasured;
  std::int64_t size = -1;  // bytes at the last measurement; meaningful for `measured` only

  static SettleState unmeasured() { return {Kind::unmeasured, -1}; }
  static SettleState measured(std::int64_t bytes) { return {Kind::measured, bytes}; }
  static SettleState ready() { return {Kind::ready, -1}; }
  static SettleState discard() { return {Kind::discard, -1}; }
  bool operator==(const SettleState& other) const {
    return kind == other.kind && (kind != Kind::measured || size == other.size);
  }
};

class Dispatcher {
 public:
  // A size counts as stable only against a measurement at least this much earlier.
  static constexpr std::chrono::seconds kStabilityWait{1};
  // How long a file may keep growing before it is scanned all the same, unless set.
  static constexpr std::chrono::minutes kDefaultStillGrowingBound{10};
  // The dispatcher thread's steps come at most this often, so that paths arriving in a stream
  // are entered and measured in groups.
  static constexpr std::chrono::milliseconds kStepSpacing{50};

  // `sleeper` gives the waits between the steps of the loop and within a cycle, and the time.
  Dispatcher(Log& log, Sleeper& sleeper);
  Dispatcher(Log& log, Sleeper& sleeper, PathMeasurer& measurer);
  // `leases` answers whether a file still has a writer; the kernel's by default.
  Dispatcher(Log& log, Sleeper& sleeper, PathMeasurer& measurer, FileLeases& leases);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Any thread. Queues `path` as given and wakes the dispatcher thread; measures nothing. A path
  // already settling takes the earlier of its two ways to readiness.
  void addStringToItemList(const std::string& path, ReadyWhen when = ReadyWhen::sizeStable)
      PEMBRIX_EXCLUDES(lock4Lists_);

  // Any thread. With ReadyWhen::atOnce (a scan the user asked for) the paths go to the ready set
  // at once and wake a worker, even while the same path is settling: the asker gets a result
  // now, and the settling entry is scanned again when it is ready, as always. Any other way is
  // addStringToItemList's, path by path.
  void addStringsToItemList(const std::vector<std::string>& paths, ReadyWhen when)
      PEMBRIX_EXCLUDES(lock4Lists_, scannerLock_.mutex, dispatchLock_.mutex);

  // Incoming plus settling paths (the ready set does not count).
  int lengthOfBothItemLists() PEMBRIX_EXCLUDES(lock4Lists_);

  // Dispatcher thread. Enters every path of itemList (the one list it enters from) as unmeasured
  // unless it is already settling or ready, then empties itemList.
  void copyItemsToMyItemListFromItemList() PEMBRIX_EXCLUDES(lock4Lists_);

  // Dispatcher thread. One measurement pass over the settling paths that are due: those not
  // measured yet, and those whose size was found at least a stability wait ago. The file system
  // is asked without lock4Lists held; the results are applied to the entries afterwards.
  void getItemSizesInMyItemList() PEMBRIX_EXCLUDES(lock4Lists_);

  // Dispatcher thread. Moves the paths made ready since the last move to the ready set, drops
  // discarded ones, then signals scannerLock once, whether or not anything moved.
  void moveReadyItemsToScannableList() PEMBRIX_EXCLUDES(lock4Lists_, scannerLock_.mutex);

  // A ready set of at least twice this many paths is shared between the workers.
  static constexpr size_t kSplitFloor = 64;

  // Scan workers. Appends the ready paths to `scanList` and takes them out of the ready set: all
  // of a small set; half of a set of 2 × kSplitFloor or more, after which the other worker is
  // signalled for the rest.
  void copyFromDispatchToScanner(std::vector<std::string>& scanList) PEMBRIX_EXCLUDES(lock4Lists_, scannerLock_.mutex);

  // Main thread. Empties the settling and ready collections; itemList is kept.
  // Drops the settling and ready paths and answers them, so that each gets its line.
  std::vector<std::string> abortScans() PEMBRIX_EXCLUDES(lock4Lists_);

  // Any thread; takes effect at the next measurement. Zero: a growing file waits until it stops.
  void setStillGrowingBound(std::chrono::minutes bound) { stillGrowingMinutes_.store(bound.count()); }
  std::chrono::minutes stillGrowingBound() const { return std::chrono::minutes(stillGrowingMinutes_.load()); }

  // Any thread; takes effect at the next measurement. Off: no lease is asked, and a closed file
  // waits like any other (the plain stability wait).
  void setScanOnLastClose(bool on) { scanOnLastClose_.store(on); }
  bool scanOnLastClose() const { return scanOnLastClose_.load(); }

  // Number of ready paths, read without lock4Lists (workers test it under scannerLock's mutex).
  int scannableCount() const { return scannableCount_.load(); }

  // Workers wait on it while scannableCount() is 0; the move pass signals it.
  ConditionLock& scannerLock() { return scannerLock_; }

  // The dispatcher thread's body: waits while nothing is incoming or settling, then steps,
  // each step when the first settling path is due or new paths come, but no sooner than
  // kStepSpacing after the last. So every path is ready one stability wait after its size last
  // changed, whenever it came.
  [[noreturn]] void mainLoop() PEMBRIX_EXCLUDES(lock4Lists_, dispatchLock_.mutex);

  // One step: enter the incoming paths, measure the due ones, move the ready ones.
  void runOneStep() PEMBRIX_EXCLUDES(lock4Lists_, dispatchLock_.mutex);

  // Enter, measure, sleep for one stability wait, measure, move: what the loop's steps do to a
  // path over a wait, in one call.
  void runOneCycle() PEMBRIX_EXCLUDES(lock4Lists_, dispatchLock_.mutex);

  // A copy of the collections, for tests and diagnostics.
  struct Contents {
    std::vector<std::string> itemList;
    std::unordered_map<std::string, SettleState> myItemList;
    std::unordered_set<std::string> scannableList;
  };
  Contents contents() PEMBRIX_EXCLUDES(lock4Lists_);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    const std::string* path = nullptr;  // its key in myItemList_
    SettleState state;
    TimePoint sizeSince{};     // the first measurement that found the present size
    TimePoint growingSince{};  // entered, or last handed out while still growing
    // The key of the entry's folder in folders_; null when the path is measured whole.
    const std::string* folder = nullptr;
    std::uint32_t nameAt = 0;  // where the name starts in the path
    bool handOut = false;      // still growing past the bound: into the ready set, and stays
    ReadyWhen when = ReadyWhen::sizeStable;
    bool writerOpen = false;  // the last lease asked found a writer
  };
  struct Incoming {
    std::string path;
    ReadyWhen when;
  };
  struct Slot;

  // When a measured entry is next due: a stability wait after its size was found.
  struct Due {
    TimePoint at;
    Entry* entry;
  };

  void waitForWork() PEMBRIX_EXCLUDES(lock4Lists_, dispatchLock_.mutex);
  void waitUntilDue() PEMBRIX_EXCLUDES(lock4Lists_, dispatchLock_.mutex);
  void releaseFolder(const Entry& entry) PEMBRIX_REQUIRES(lock4Lists_);
  void forget(std::unordered_map<std::string, Entry>::iterator it) PEMBRIX_REQUIRES(lock4Lists_);
  void clearSettling() PEMBRIX_REQUIRES(lock4Lists_);
  void enter(Incoming&& incoming, TimePoint now) PEMBRIX_REQUIRES(lock4Lists_);
  void measureAll(std::vector<Slot>& pass, TimePoint start);

  Log& log_;
  Sleeper& sleeper_;
  PathMeasurer& measurer_;
  FileLeases& leases_;
  std::atomic<std::int64_t> stillGrowingMinutes_{kDefaultStillGrowingBound.count()};
  std::atomic<bool> scanOnLastClose_{true};

  Mutex lock4Lists_ PEMBRIX_ACQUIRED_AFTER(dispatchLock_.mutex);
  std::vector<Incoming> itemList_ PEMBRIX_GUARDED_BY(lock4Lists_);
  // Entries and the folders' keys are node-based, so the measurement pass and the lists below
  // keep pointers to them; only the dispatcher thread adds or removes them.
  std::unordered_map<std::string, Entry> myItemList_ PEMBRIX_GUARDED_BY(lock4Lists_);
  // Every settling entry is in exactly one of these two until a pass takes it out: fresh_
  // holds the unmeasured ones, due_ the measured ones in the order they fall due (each pass
  // appends with its own end time, so the order holds by itself). Ready and discarded entries
  // are in neither; their paths wait in movable_.
  std::vector<Entry*> fresh_ PEMBRIX_GUARDED_BY(lock4Lists_);
  std::deque<Due> due_ PEMBRIX_GUARDED_BY(lock4Lists_);
  std::unordered_map<std::string, std::size_t> folders_ PEMBRIX_GUARDED_BY(lock4Lists_);  // entries in each
  std::unordered_set<std::string> scannableList_ PEMBRIX_GUARDED_BY(lock4Lists_);
  // A pass is measuring: an abort meanwhile is carried out when the pass comes back.
  bool measuring_ PEMBRIX_GUARDED_BY(lock4Lists_) = false;
  bool abortPending_ PEMBRIX_GUARDED_BY(lock4Lists_) = false;
  // Paths made ready, discarded or to be handed out since the last move pass; looked up again
  // there, since an entry to be handed out may have left meanwhile.
  std::vector<std::string> movable_ PEMBRIX_GUARDED_BY(lock4Lists_);
  std::vector<Incoming> enteredAfterAbort_ PEMBRIX_GUARDED_BY(lock4Lists_);

  // The dispatcher thread sleeps on it while itemList and myItemList are both empty.
  ConditionLock dispatchLock_;
  ConditionLock scannerLock_;

  // Written under lock4Lists only (move pass, hand-off, abort); read by the workers without it.
  std::atomic<int> scannableCount_{0};
};

}  // namespace pembrix
