#include "queue/Dispatcher.h"

#include <chrono>
#include <exception>
#include <utility>

namespace pembrix {
namespace {

PathMeasurer& fileSystemMeasurer() {
  static PathMeasurer measurer;
  return measurer;
}

// A settling path as the measurement pass found it, and what its measurement made of it.
struct Measurement {
  enum class Outcome { unchanged, changed, removed };
  std::string path;
  std::uint64_t serial;
  SettleState state;
  Outcome outcome = Outcome::unchanged;
};

// The state transitions of one measurement; asks the file system, so never runs under lock4Lists.
void measureOne(PathMeasurer& measurer, Measurement& m) {
  using Kind = SettleState::Kind;
  FileInfo info = measurer.measure(m.path);
  if (!info.exists) {
    m.outcome = Measurement::Outcome::removed;
    return;
  }
  switch (m.state.kind) {
    case Kind::unmeasured:
      m.state = SettleState::measured(info.size);
      m.outcome = Measurement::Outcome::changed;
      return;
    case Kind::measured: {
      std::int64_t previous = m.state.size;
      if (info.size != 0 && info.size == previous) {
        // Only a volume root is scanned as a directory; any other directory is dropped.
        bool scannable = !info.isDirectory || measurer.isVolumeRoot(m.path);
        m.state = scannable ? SettleState::ready() : SettleState::discard();
      } else if (info.size == 0 && previous == 0) {
        // Empty at two measurements in a row: the logger reports its next write as a new entry,
        // so keeping it would only let empty files pile up for the life of the agent.
        m.outcome = Measurement::Outcome::removed;
        return;
      } else {
        m.state = SettleState::measured(info.size);
      }
      m.outcome = Measurement::Outcome::changed;
      return;
    }
    case Kind::ready:
    case Kind::discard:
      return;
  }
}

}  // namespace

FileInfo PathMeasurer::measure(const std::string& path) { return fileInfo(path); }

bool PathMeasurer::isVolumeRoot(const std::string& path) { return ::pembrix::isVolumeRoot(path); }

Dispatcher::Dispatcher(Log& log, Sleeper& sleeper)
    : Dispatcher(log, sleeper, fileSystemMeasurer()) {}

Dispatcher::Dispatcher(Log& log, Sleeper& sleeper, PathMeasurer& measurer)
    : log_(log), sleeper_(sleeper), measurer_(measurer) {}

void Dispatcher::addStringToItemList(const std::string& path) {
  {
    MutexLock lock(lock4Lists_);
    itemList_.push_back(path);
  }
  MutexLock lock(dispatchLock_.mutex);
  dispatchLock_.condition.signal();
}

int Dispatcher::lengthOfBothItemLists() {
  MutexLock lock(lock4Lists_);
  return static_cast<int>(itemList_.size() + myItemList_.size());
}

void Dispatcher::copyItemsToMyItemListFromItemList() {
  std::vector<std::string> failures;
  {
    MutexLock lock(lock4Lists_);
    for (const std::string& path : itemList_) {
      try {
        // A path already settling keeps its state; one already ready stays ready.
        if (!scannableList_.contains(path)) {
          if (myItemList_.try_emplace(path, Entry{SettleState::unmeasured(), nextSerial_}).second) {
            ++nextSerial_;
          }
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
    log_.log("Yikes! We just caught a crash.  Here's why " + reason);
  }
}

void Dispatcher::getItemSizesInMyItemList() {
  std::vector<Measurement> pass;
  {
    MutexLock lock(lock4Lists_);
    pass.reserve(myItemList_.size());
    // Ready and discard entries are measured too: a vanished one leaves before the move pass.
    for (const auto& [path, entry] : myItemList_) {
      pass.push_back(Measurement{path, entry.serial, entry.state});
    }
  }

  for (Measurement& m : pass) measureOne(measurer_, m);

  MutexLock lock(lock4Lists_);
  for (Measurement& m : pass) {
    if (m.outcome == Measurement::Outcome::unchanged) continue;
    auto it = myItemList_.find(m.path);
    // Gone (an abort emptied the queue meanwhile) or entered anew since: not this measurement's.
    if (it == myItemList_.end() || it->second.serial != m.serial) continue;
    if (m.outcome == Measurement::Outcome::removed) {
      myItemList_.erase(it);
    } else {
      it->second.state = m.state;
    }
  }
}

void Dispatcher::moveReadyItemsToScannableList() {
  {
    MutexLock lock(lock4Lists_);
    for (auto it = myItemList_.begin(); it != myItemList_.end();) {
      switch (it->second.state.kind) {
        case SettleState::Kind::ready:
          scannableList_.insert(it->first);
          it = myItemList_.erase(it);
          break;
        case SettleState::Kind::discard:
          it = myItemList_.erase(it);
          break;
        default:
          ++it;
      }
    }
    scannableCount_.store(static_cast<int>(scannableList_.size()));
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

void Dispatcher::abortScans() {
  {
    MutexLock lock(lock4Lists_);
    myItemList_.clear();
  }
  MutexLock lock(lock4Lists_);
  scannableList_.clear();
  scannableCount_.store(0);
}

void Dispatcher::waitForWork() {
  MutexLock lock(dispatchLock_.mutex);
  dispatchLock_.condition.wait(lock, [this] { return lengthOfBothItemLists() != 0; });
}

void Dispatcher::runOneCycle() {
  copyItemsToMyItemListFromItemList();
  getItemSizesInMyItemList();
  sleeper_.sleepFor(std::chrono::seconds(1));
  getItemSizesInMyItemList();
  moveReadyItemsToScannableList();
}

void Dispatcher::mainLoop() {
  for (;;) {
    waitForWork();
    runOneCycle();
  }
}

Dispatcher::Contents Dispatcher::contents() {
  MutexLock lock(lock4Lists_);
  Contents copy;
  copy.itemList = itemList_;
  for (const auto& [path, entry] : myItemList_) copy.myItemList.emplace(path, entry.state);
  copy.scannableList = scannableList_;
  return copy;
}

}  // namespace pembrix
