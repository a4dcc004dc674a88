// SPDX-License-Identifier: GPL-2.0-or-later
#include "queue/Dispatcher.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "text/SafeText.h"
#include "text/ScanLogLine.h"

namespace pembrix {
namespace {

PathMeasurer& fileSystemMeasurer() {
  static PathMeasurer measurer;
  return measurer;
}

// Where the name of `path` starts, when the path can be measured as a name in its folder; 0
// when it is measured whole (no folder part, or a last component that is empty, "." or "..").
std::uint32_t nameStart(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size() || path.size() > UINT32_MAX) return 0;
  std::string_view name = std::string_view(path).substr(slash + 1);
  if (name == "." || name == "..") return 0;
  return static_cast<std::uint32_t>(slash + 1);
}

}  // namespace

// One settling entry in a measurement pass: pointers into myItemList_, which only the
// dispatcher thread changes, and copies of what the pass decides from.
struct Dispatcher::Slot {
  enum class Outcome { changed, removed };
  const std::string* path;
  Entry* entry;
  SettleState state;
  TimePoint sizeSince, growingSince;
  Outcome outcome = Outcome::changed;
  bool handOut = false;
  FileInfo info;
  ReadyWhen when = ReadyWhen::sizeStable;
  bool writerOpen = false;
  WriterCheck check = WriterCheck::cannotTell;  // the lease's answer in this pass, if asked
};

namespace {

// The folders one measuring thread has open in a pass, each opened once. Bounded, so that a
// queue spread over very many folders cannot run out of descriptors.
class FolderCache {
 public:
  const OpenFolder* folder(const std::string* path) {
    if (!path) return nullptr;
    if (path == lastPath_) return last_;
    auto it = open_.find(path);
    if (it == open_.end()) {
      if (open_.size() >= kMaxOpen) open_.clear();
      it = open_.try_emplace(path, *path).first;
    }
    lastPath_ = path;
    last_ = &it->second;
    return last_;
  }

 private:
  static constexpr size_t kMaxOpen = 64;
  std::unordered_map<const std::string*, OpenFolder> open_;
  const std::string* lastPath_ = nullptr;
  const OpenFolder* last_ = nullptr;
};

// A pass this big is measured by several threads, up to one per core: the file system answers
// each query in a microsecond or two, nearly all of it spent in the kernel, and those queries
// run side by side.
constexpr size_t kMeasureThreadFloor = 4096;
constexpr size_t kMaxMeasureThreads = 8;

size_t measureThreads() {
  static const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxMeasureThreads);
  return threads;
}

}  // namespace

FileInfo PathMeasurer::measure(const OpenFolder* folder, const char* name, const std::string& path) {
  return folder && folder->isOpen() ? folder->entryInfo(name) : fileInfo(path);
}

bool PathMeasurer::isVolumeRoot(const std::string& path) { return ::pembrix::isVolumeRoot(path); }

Dispatcher::Dispatcher(Log& log, Sleeper& sleeper) : Dispatcher(log, sleeper, fileSystemMeasurer()) {}

Dispatcher::Dispatcher(Log& log, Sleeper& sleeper, PathMeasurer& measurer)
    : Dispatcher(log, sleeper, measurer, systemFileLeases()) {}

Dispatcher::Dispatcher(Log& log, Sleeper& sleeper, PathMeasurer& measurer, FileLeases& leases)
    : log_(log), sleeper_(sleeper), measurer_(measurer), leases_(leases) {}

void Dispatcher::addStringToItemList(const std::string& path, ReadyWhen when) {
  {
    MutexLock lock(lock4Lists_);
    itemList_.push_back(Incoming{path, when});
  }
  MutexLock lock(dispatchLock_.mutex);
  dispatchLock_.condition.signal();
}

void Dispatcher::addStringsToItemList(const std::vector<std::string>& paths, ReadyWhen when) {
  if (when != ReadyWhen::atOnce) {
    for (const auto& path : paths) addStringToItemList(path, when);
    return;
  }
  {
    MutexLock lock(lock4Lists_);
    scannableList_.insert(paths.begin(), paths.end());
    scannableCount_.store(static_cast<int>(scannableList_.size()));
  }
  MutexLock lock(scannerLock_.mutex);
  scannerLock_.condition.signal();
}

int Dispatcher::lengthOfBothItemLists() {
  MutexLock lock(lock4Lists_);
  return static_cast<int>(itemList_.size() + (abortPending_ ? enteredAfterAbort_.size() : myItemList_.size()));
}

void Dispatcher::clearSettling() {
  movable_.clear();
  fresh_.clear();
  due_.clear();
  myItemList_.clear();
  folders_.clear();
  abortPending_ = false;
  TimePoint now = sleeper_.now();
  std::vector<Incoming> entered;
  std::swap(entered, enteredAfterAbort_);
  for (Incoming& incoming : entered) enter(std::move(incoming), now);
}

void Dispatcher::releaseFolder(const Entry& entry) {
  if (const std::string* folder = entry.folder) {
    auto users = folders_.find(*folder);
    if (users != folders_.end() && --users->second == 0) folders_.erase(users);
  }
}

void Dispatcher::forget(std::unordered_map<std::string, Entry>::iterator it) {
  releaseFolder(it->second);
  myItemList_.erase(it);
}

void Dispatcher::enter(Incoming&& incoming, TimePoint now) {
  std::string& path = incoming.path;
  // A path already settling keeps its state, and takes the earlier way to readiness (it is
  // asked at its next due measurement); one already ready stays ready.
  if (scannableList_.contains(path)) return;
  std::uint32_t nameAt = nameStart(path);
  std::string folder = nameAt == 0 ? std::string() : path.substr(0, nameAt == 1 ? 1 : nameAt - 1);
  auto [it, entered] = myItemList_.try_emplace(std::move(path));
  Entry& entry = it->second;
  if (!entered) {
    entry.when = std::max(entry.when, incoming.when);
    return;
  }
  entry.when = incoming.when;
  entry.growingSince = now;
  entry.nameAt = nameAt;
  entry.path = &it->first;
  fresh_.push_back(&entry);
  if (nameAt != 0) {
    auto users = folders_.try_emplace(std::move(folder), 0).first;
    ++users->second;
    entry.folder = &users->first;
  }
}

void Dispatcher::copyItemsToMyItemListFromItemList() {
  std::vector<std::string> failures;
  TimePoint now = sleeper_.now();
  {
    MutexLock lock(lock4Lists_);
    for (Incoming& incoming : itemList_) {
      try {
        // Entered after an abort that the measuring pass has yet to carry out: entered once
        // the old entries are gone.
        if (abortPending_) {
          enteredAfterAbort_.push_back(std::move(incoming));
        } else {
          enter(std::move(incoming), now);
        }
      } catch (const std::exception& error) {
        failures.emplace_back(error.what());
      } catch (...) {
        failures.emplace_back("unknown exception");
      }
    }
    itemList_.clear();
  }
  for (const std::string& reason : failures) {
    log_.log("Yikes! We just caught a crash.  Here's why " + safeText(reason));
  }
}

// Without lock4Lists: reads only the paths and folders of the slots, which stay as they are
// while the pass runs, and decides from the slots' copies.
void Dispatcher::measureAll(std::vector<Slot>& pass, TimePoint start) {
  using Kind = SettleState::Kind;
  using Outcome = Slot::Outcome;
  const bool onLastClose = scanOnLastClose_.load();
  // The lease is asked where its answer decides: a closed file that may be ready at once, and a
  // file whose size has stood for a wait. Asked here, beside the measurement, so that a big
  // pass asks from several threads too.
  auto measureRange = [this, &pass, start, onLastClose](size_t from, size_t to) {
    FolderCache folders;
    for (size_t i = from; i < to; ++i) {
      Slot& slot = pass[i];
      slot.info =
          measurer_.measure(folders.folder(slot.entry->folder), slot.path->c_str() + slot.entry->nameAt, *slot.path);
      slot.writerOpen = false;
      slot.check = WriterCheck::cannotTell;
      if (!onLastClose || !slot.info.exists || slot.info.isDirectory || slot.info.size <= 0) continue;
      bool closedByWriter = slot.when == ReadyWhen::writerClosed;
      bool stoodAWait = slot.state.kind == Kind::measured && slot.info.size == slot.state.size &&
                        start - slot.sizeSince >= kStabilityWait;
      if (closedByWriter || stoodAWait) {
        slot.check = leases_.writers(*slot.path);
        slot.writerOpen = slot.check == WriterCheck::writerOpen;
      }
    }
  };
  if (pass.size() < kMeasureThreadFloor) {
    measureRange(0, pass.size());
  } else {
    std::vector<std::thread> threads;
    size_t share = (pass.size() + measureThreads() - 1) / measureThreads();
    for (size_t from = share; from < pass.size(); from += share) {
      threads.emplace_back(measureRange, from, std::min(from + share, pass.size()));
    }
    measureRange(0, share);
    for (auto& thread : threads) thread.join();
  }
  // A size found in this pass counts as found at its end, one found earlier as found at the
  // earlier pass's end, and stability is judged from this pass's start: so the span between
  // two measurements is never taken for longer than it was.
  TimePoint end = sleeper_.now();
  std::int64_t minutes = stillGrowingMinutes_.load();
  for (Slot& slot : pass) {
    const FileInfo& info = slot.info;
    slot.outcome = Outcome::changed;
    if (!info.exists) {
      slot.outcome = Outcome::removed;
      continue;
    }
    // Asked for by the user: scanned as it is now.
    if (slot.when == ReadyWhen::atOnce && slot.state.kind != Kind::ready && slot.state.kind != Kind::discard) {
      bool scannable = !info.isDirectory || measurer_.isVolumeRoot(*slot.path);
      slot.state = scannable ? SettleState::ready() : SettleState::discard();
      continue;
    }
    // Its last writer has closed it and no one else writes it: it is whole now.
    if (slot.check == WriterCheck::noWriter && slot.when == ReadyWhen::writerClosed && slot.state.kind != Kind::ready &&
        slot.state.kind != Kind::discard) {
      slot.state = SettleState::ready();
      continue;
    }
    switch (slot.state.kind) {
      case Kind::unmeasured:
        slot.state = SettleState::measured(info.size);
        slot.sizeSince = end;
        slot.outcome = Outcome::changed;
        break;
      case Kind::measured:
        if (slot.writerOpen && info.size == slot.state.size) {
          // Not stable while someone still has it open for writing: asked again a wait later.
          slot.sizeSince = end;
        } else if (info.size != slot.state.size) {
          slot.state = SettleState::measured(info.size);
          slot.sizeSince = end;
          slot.outcome = Outcome::changed;
        } else if (start - slot.sizeSince >= kStabilityWait) {
          if (info.size == 0) {
            // Empty for a whole wait: the logger reports its next write as a new entry, so
            // keeping it would only let empty files pile up for the life of the agent.
            slot.outcome = Outcome::removed;
            continue;
          }
          // Only a volume root is scanned as a directory; any other directory is dropped.
          bool scannable = !info.isDirectory || measurer_.isVolumeRoot(*slot.path);
          slot.state = scannable ? SettleState::ready() : SettleState::discard();
          slot.outcome = Outcome::changed;
        }
        if (slot.state.kind == Kind::measured && minutes > 0 && slot.state.size > 0 &&
            start - slot.growingSince >= std::chrono::minutes(minutes)) {
          slot.handOut = true;
          slot.growingSince = start;
          slot.outcome = Outcome::changed;
        }
        break;
      case Kind::ready:
      case Kind::discard: break;
    }
  }
}

void Dispatcher::getItemSizesInMyItemList() {
  std::vector<Slot> pass;
  TimePoint start = sleeper_.now();
  {
    MutexLock lock(lock4Lists_);
    if (abortPending_) clearSettling();
    measuring_ = true;
    // A measured entry is due once its size has stood for a wait: measuring it sooner could
    // make nothing ready.
    size_t due = 0;
    while (due < due_.size() && due_[due].at <= start) ++due;
    pass.reserve(fresh_.size() + due);
    auto take = [&pass](Entry* entry) {
      pass.push_back(Slot{entry->path, entry, entry->state, entry->sizeSince, entry->growingSince,
                          Slot::Outcome::changed, false, FileInfo{}, entry->when, false});
    };
    for (Entry* entry : fresh_) take(entry);
    fresh_.clear();
    for (size_t i = 0; i < due; ++i) take(due_[i].entry);
    due_.erase(due_.begin(), due_.begin() + static_cast<std::ptrdiff_t>(due));
  }

  measureAll(pass, start);

  MutexLock lock(lock4Lists_);
  measuring_ = false;
  // An abort while measuring: the results belong to entries that are no longer wanted.
  if (abortPending_) {
    clearSettling();
    return;
  }
  for (Slot& slot : pass) {
    if (slot.outcome == Slot::Outcome::removed) {
      forget(myItemList_.find(*slot.path));
      continue;
    }
    Entry& entry = *slot.entry;
    if (slot.handOut || slot.state.kind != SettleState::Kind::measured) movable_.push_back(*slot.path);
    if (slot.state.kind == SettleState::Kind::measured) due_.push_back(Due{slot.sizeSince + kStabilityWait, &entry});
    entry.state = slot.state;
    entry.sizeSince = slot.sizeSince;
    entry.growingSince = slot.growingSince;
    entry.handOut = entry.handOut || slot.handOut;
    entry.writerOpen = slot.writerOpen;
  }
}

void Dispatcher::moveReadyItemsToScannableList() {
  std::vector<std::string> stillGrowing, stillOpen;
  {
    MutexLock lock(lock4Lists_);
    for (const std::string& path : movable_) {
      auto it = myItemList_.find(path);
      if (it == myItemList_.end()) continue;
      Entry& entry = it->second;
      if (entry.handOut) {
        // Scanned as it is now; the entry stays, so that the file is scanned again once it stops.
        entry.handOut = false;
        scannableList_.insert(it->first);
        (entry.writerOpen ? stillOpen : stillGrowing).push_back(it->first);
      }
      if (entry.state.kind == SettleState::Kind::ready) {
        releaseFolder(entry);
        scannableList_.insert(std::move(myItemList_.extract(it).key()));
      } else if (entry.state.kind == SettleState::Kind::discard) {
        forget(it);
      }
    }
    movable_.clear();
    scannableCount_.store(static_cast<int>(scannableList_.size()));
  }
  if (!stillGrowing.empty() || !stillOpen.empty()) {
    std::string stamp = scanLogStamp();
    std::string minutes = std::to_string(stillGrowingMinutes_.load());
    std::string words =
        "still growing after " + minutes + " minutes, scanned as it is now and again once it stops growing";
    for (const std::string& path : stillGrowing) printScanLine(log_, stamp, path, words, LineKind::agent);
    words = "still open for writing after " + minutes + " minutes, scanned as it is now and again once it is closed";
    for (const std::string& path : stillOpen) printScanLine(log_, stamp, path, words, LineKind::agent);
  }
  MutexLock lock(scannerLock_.mutex);
  scannerLock_.condition.signal();
}

void Dispatcher::copyFromDispatchToScanner(std::vector<std::string>& scanList) {
  bool rest = false;
  {
    MutexLock lock(lock4Lists_);
    size_t ready = scannableList_.size();
    size_t take = ready >= 2 * kSplitFloor ? (ready + 1) / 2 : ready;
    scanList.reserve(scanList.size() + take);
    for (size_t i = 0; i < take; ++i) {
      scanList.push_back(std::move(scannableList_.extract(scannableList_.begin()).value()));
    }
    scannableCount_.store(static_cast<int>(scannableList_.size()));
    rest = !scannableList_.empty();
  }
  // The other worker takes the rest (or half of it), so that two clients run at once.
  if (rest) {
    MutexLock lock(scannerLock_.mutex);
    scannerLock_.condition.signal();
  }
}

std::vector<std::string> Dispatcher::abortScans() {
  MutexLock lock(lock4Lists_);
  // Every path dropped here is told to the caller: a file the abort leaves unscanned still gets
  // its line. Settling paths of an abort that is still pending were told at that abort.
  std::vector<std::string> dropped(scannableList_.begin(), scannableList_.end());
  if (!abortPending_) {
    for (const auto& [path, entry] : myItemList_) dropped.push_back(path);
  }
  // A pass that is measuring holds pointers into the settling entries; it drops them itself.
  if (measuring_) {
    abortPending_ = true;
  } else {
    clearSettling();
  }
  scannableList_.clear();
  scannableCount_.store(0);
  return dropped;
}

void Dispatcher::waitForWork() {
  MutexLock lock(dispatchLock_.mutex);
  dispatchLock_.condition.wait(lock, [this] { return lengthOfBothItemLists() != 0; });
}

void Dispatcher::waitUntilDue() {
  std::optional<TimePoint> next;
  {
    MutexLock lock(lock4Lists_);
    if (!itemList_.empty() || !fresh_.empty()) {
      next = TimePoint::min();
    } else if (!due_.empty()) {
      next = due_.front().at;
    }
  }
  // Nothing settling: waitForWork sleeps until paths come.
  if (!next) return;
  sleeper_.sleepFor(kStepSpacing);
  TimePoint now = sleeper_.now();
  if (*next <= now) return;
  auto rest = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
  MutexLock lock(dispatchLock_.mutex);
  sleeper_.sleepUnlessWoken(rest, lock, dispatchLock_.condition, [this] {
    MutexLock lists(lock4Lists_);
    return !itemList_.empty();
  });
}

void Dispatcher::runOneStep() {
  copyItemsToMyItemListFromItemList();
  getItemSizesInMyItemList();
  moveReadyItemsToScannableList();
}

void Dispatcher::runOneCycle() {
  copyItemsToMyItemListFromItemList();
  getItemSizesInMyItemList();
  sleeper_.sleepFor(kStabilityWait);
  getItemSizesInMyItemList();
  moveReadyItemsToScannableList();
}

void Dispatcher::mainLoop() {
  for (;;) {
    waitForWork();
    runOneStep();
    waitUntilDue();
  }
}

Dispatcher::Contents Dispatcher::contents() {
  MutexLock lock(lock4Lists_);
  Contents copy;
  for (const auto& incoming : itemList_) copy.itemList.push_back(incoming.path);
  if (abortPending_) {
    for (const auto& incoming : enteredAfterAbort_) copy.myItemList.emplace(incoming.path, SettleState::unmeasured());
  } else {
    for (const auto& [path, entry] : myItemList_) copy.myItemList.emplace(path, entry.state);
  }
  copy.scannableList = scannableList_;
  return copy;
}

}  // namespace pembrix
