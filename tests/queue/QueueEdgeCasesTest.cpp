// SPDX-License-Identifier: GPL-2.0-or-later
// The queue's collections at their edges: duplicates, paths added again in every stage,
// the empty hand-off, abort. Real files; the one-second wait does nothing.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue/Dispatcher.h"
#include "tests/queue/QueueTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"

namespace pembrix::test {
namespace {

class QueueEdges : public ::testing::Test {
 protected:
  std::vector<std::string> handOff() {
    std::vector<std::string> batch;
    dispatcher.copyFromDispatchToScanner(batch);
    std::sort(batch.begin(), batch.end());
    return batch;
  }
  // A file that grows during the first wait, so that it is still settling after one cycle.
  std::string settlingFile(const std::string& name) {
    std::string path = dir.write(name, "ab");
    growDuringNextWait.push_back(path);
    return path;
  }

  TempDir dir;
  FakeLog log;
  FakeSleeper sleeper;
  Dispatcher dispatcher{log, sleeper};
  std::vector<std::string> growDuringNextWait;

  void SetUp() override {
    sleeper.onSleep = [this](std::chrono::milliseconds) {
      for (const auto& path : growDuringNextWait) std::ofstream(path, std::ios::app) << "cd";
      growDuringNextWait.clear();
    };
  }
};

TEST_F(QueueEdges, PathAddedTwiceBeforeACycleGivesOneEntry) {
  std::string path = dir.write("twice", "hello");
  dispatcher.addStringToItemList(path);
  dispatcher.addStringToItemList(path);
  EXPECT_EQ(dispatcher.lengthOfBothItemLists(), 2);  // itemList keeps both copies

  dispatcher.copyItemsToMyItemListFromItemList();
  EXPECT_EQ(dispatcher.lengthOfBothItemLists(), 1);
  EXPECT_EQ(dispatcher.contents().itemList.size(), 0u);
  EXPECT_EQ(whereIs(dispatcher, path), "unmeasured");

  dispatcher.runOneCycle();
  EXPECT_EQ(handOff(), std::vector<std::string>{path});
}

TEST_F(QueueEdges, PathsAreKeptExactlyAsGiven) {
  // Two spellings of one file are two entries; nothing normalises them.
  std::string path = dir.write("file", "hello");
  std::string other = dir.path() + "//file";
  dispatcher.addStringToItemList(path);
  dispatcher.addStringToItemList(other);
  dispatcher.runOneCycle();
  std::vector<std::string> expected{path, other};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(handOff(), expected);
}

TEST_F(QueueEdges, PathAddedAgainWhileSettlingKeepsItsMeasuredSize) {
  std::string path = settlingFile("settling");
  dispatcher.addStringToItemList(path);
  dispatcher.runOneCycle();
  ASSERT_EQ(whereIs(dispatcher, path), "measured 4");

  dispatcher.addStringToItemList(path);
  dispatcher.copyItemsToMyItemListFromItemList();
  EXPECT_EQ(whereIs(dispatcher, path), "measured 4");  // not restarted as unmeasured
  EXPECT_EQ(dispatcher.lengthOfBothItemLists(), 1);

  // Its next measurement, a whole wait later, agrees with the size kept: ready.
  dispatcher.getItemSizesInMyItemList();
  EXPECT_EQ(whereIs(dispatcher, path), "measured 4") << "agreement right after the last measurement is no proof";
  sleeper.advance(Dispatcher::kStabilityWait);
  dispatcher.getItemSizesInMyItemList();
  EXPECT_EQ(whereIs(dispatcher, path), "ready");
}

TEST_F(QueueEdges, PathAddedAgainWhileReadyIsHandedOverOnce) {
  std::string path = dir.write("ready", "hello");
  dispatcher.addStringToItemList(path);
  dispatcher.runOneCycle();
  ASSERT_EQ(whereIs(dispatcher, path), "scannable");

  dispatcher.addStringToItemList(path);
  dispatcher.copyItemsToMyItemListFromItemList();
  EXPECT_EQ(dispatcher.contents().myItemList.size(), 0u) << "never settling and ready at once";
  dispatcher.runOneCycle();
  Dispatcher::Contents contents = dispatcher.contents();
  EXPECT_EQ(contents.scannableList.size(), 1u);
  EXPECT_EQ(contents.myItemList.size(), 0u);
  EXPECT_EQ(dispatcher.scannableCount(), 1);
  EXPECT_EQ(handOff(), std::vector<std::string>{path});
  EXPECT_EQ(handOff(), std::vector<std::string>{});
}

TEST_F(QueueEdges, PathAddedAgainAfterItsHandOffIsScannedAgain) {
  std::string path = dir.write("again", "hello");
  dispatcher.addStringToItemList(path);
  dispatcher.runOneCycle();
  ASSERT_EQ(handOff(), std::vector<std::string>{path});

  dispatcher.addStringToItemList(path);
  dispatcher.copyItemsToMyItemListFromItemList();
  EXPECT_EQ(whereIs(dispatcher, path), "unmeasured");
  dispatcher.runOneCycle();
  EXPECT_EQ(handOff(), std::vector<std::string>{path});
}

TEST_F(QueueEdges, ABigReadySetIsSharedAndASmallOneGoesWhole) {
  const size_t floor = Dispatcher::kSplitFloor;
  struct Case {
    size_t ready;
    std::vector<size_t> handOffs;  // what each hand-off takes, until the set is empty
  };
  const std::vector<Case> cases = {
      {1, {1}},
      {2 * floor - 1, {2 * floor - 1}},
      {2 * floor, {floor, floor}},
      {2 * floor + 1, {floor + 1, floor}},
      // Halves again while the rest is big: a worker that finishes early shares what is left.
      {5 * floor, {5 * floor / 2, 5 * floor / 4, 5 * floor / 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ready) + " ready");
    std::vector<std::string> all;
    for (size_t i = 0; i < c.ready; ++i) {
      all.push_back(dir.write("split-" + std::to_string(c.ready) + "-" + std::to_string(i), "x"));
      dispatcher.addStringToItemList(all.back());
    }
    dispatcher.runOneCycle();
    ASSERT_EQ(dispatcher.scannableCount(), static_cast<int>(c.ready));
    std::vector<size_t> taken;
    std::vector<std::string> seen;
    while (dispatcher.scannableCount() > 0) {
      std::vector<std::string> batch = handOff();
      taken.push_back(batch.size());
      seen.insert(seen.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(taken, c.handOffs);
    std::sort(seen.begin(), seen.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(seen, all) << "every path once";
  }
}

TEST_F(QueueEdges, TakingHalfWakesTheOtherWorkerForTheRest) {
  for (size_t i = 0; i < 2 * Dispatcher::kSplitFloor; ++i) {
    dispatcher.addStringToItemList(dir.write("wake-" + std::to_string(i), "x"));
  }
  dispatcher.runOneCycle();
  // The move pass's one signal is spent on the first worker; the second waits as workers do.
  std::atomic<size_t> second{0};
  std::atomic<bool> waiting{false};
  std::thread other([&] {
    ConditionLock& lock = dispatcher.scannerLock();
    {
      MutexLock held(lock.mutex);
      waiting.store(true);
      // No signal but the first worker's hand-off can end this wait before the deadline.
      if (!lock.condition.waitUntil(held, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                    [&] { return dispatcher.scannableCount() != 0 && !waiting.load(); })) {
        return;
      }
    }
    second.store(handOff().size());
  });
  // Set under the condition's mutex, which the other thread gives up only by waiting.
  while (!waiting.load()) std::this_thread::yield();
  {
    // The first worker holds the whole set until it takes its half.
    MutexLock held(dispatcher.scannerLock().mutex);
    waiting.store(false);
  }
  EXPECT_EQ(handOff().size(), Dispatcher::kSplitFloor);
  other.join();
  EXPECT_EQ(second.load(), Dispatcher::kSplitFloor);
}

TEST_F(QueueEdges, EmptyHandOffAppendsNothing) {
  std::vector<std::string> batch{"/already/in/the/worker's/list"};
  dispatcher.copyFromDispatchToScanner(batch);
  EXPECT_EQ(batch, std::vector<std::string>{"/already/in/the/worker's/list"});
  EXPECT_EQ(dispatcher.scannableCount(), 0);
}

TEST_F(QueueEdges, HandOffAppendsToTheWorkersListAndEmptiesTheReadySet) {
  std::vector<std::string> paths{dir.write("a", "1"), dir.write("b", "22"), dir.write("c", "333")};
  for (const auto& path : paths) dispatcher.addStringToItemList(path);
  dispatcher.runOneCycle();
  EXPECT_EQ(dispatcher.scannableCount(), 3);

  std::vector<std::string> batch{"/kept"};
  dispatcher.copyFromDispatchToScanner(batch);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch.front(), "/kept");
  std::sort(batch.begin() + 1, batch.end());
  EXPECT_TRUE(std::equal(paths.begin(), paths.end(), batch.begin() + 1));
  EXPECT_EQ(dispatcher.scannableCount(), 0);
  EXPECT_EQ(dispatcher.contents().scannableList.size(), 0u);
}

TEST_F(QueueEdges, AbortEmptiesSettlingAndReadyButKeepsIncoming) {
  std::string ready = dir.write("ready", "hello");
  std::string settling = settlingFile("settling");
  dispatcher.addStringToItemList(ready);
  dispatcher.addStringToItemList(settling);
  dispatcher.runOneCycle();
  ASSERT_EQ(whereIs(dispatcher, ready), "scannable");
  ASSERT_EQ(whereIs(dispatcher, settling), "measured 4");
  std::string incoming = dir.write("incoming", "later");
  dispatcher.addStringToItemList(incoming);

  // The dropped paths are answered, so that each can get its line; the incoming one is kept.
  std::vector<std::string> dropped = dispatcher.abortScans();
  std::sort(dropped.begin(), dropped.end());
  std::vector<std::string> expected = {ready, settling};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dropped, expected);
  EXPECT_TRUE(dispatcher.abortScans().empty()) << "a second abort tells nothing twice";
  EXPECT_EQ(dispatcher.lengthOfBothItemLists(), 1);
  EXPECT_EQ(dispatcher.scannableCount(), 0);
  Dispatcher::Contents contents = dispatcher.contents();
  EXPECT_EQ(contents.itemList, std::vector<std::string>{incoming});
  EXPECT_TRUE(contents.myItemList.empty());
  EXPECT_TRUE(contents.scannableList.empty());

  // The incoming path settles as usual in the next cycle; the aborted ones are not handed over.
  dispatcher.runOneCycle();
  EXPECT_EQ(handOff(), std::vector<std::string>{incoming});
}

TEST_F(QueueEdges, ScannableCountFollowsTheReadySet) {
  std::string first = dir.write("first", "1");
  std::string settling = settlingFile("second");
  dispatcher.addStringToItemList(first);
  dispatcher.addStringToItemList(settling);
  dispatcher.runOneCycle();
  EXPECT_EQ(dispatcher.scannableCount(), 1);
  dispatcher.runOneCycle();  // the second one settles; the first one is still waiting
  EXPECT_EQ(dispatcher.scannableCount(), 2);
  EXPECT_EQ(handOff().size(), 2u);
  EXPECT_EQ(dispatcher.scannableCount(), 0);
}

TEST_F(QueueEdges, MovePassSignalsAWaitingWorkerEvenWhenNothingMoved) {
  ConditionLock& scannerLock = dispatcher.scannerLock();
  std::atomic<bool> waiting{false};
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    MutexLock lock(scannerLock.mutex);
    waiting.store(true);
    // False when tested before the wait, true at the first wake-up.
    int tests = 0;
    scannerLock.condition.wait(lock, [&] { return tests++ > 0; });
    woken.store(true);
  });
  ASSERT_TRUE(waitFor([&] {
    MutexLock lock(scannerLock.mutex);
    return waiting.load();
  }));

  dispatcher.moveReadyItemsToScannableList();
  EXPECT_TRUE(waitFor([&] { return woken.load(); }));
  EXPECT_EQ(dispatcher.scannableCount(), 0);
  {
    MutexLock lock(scannerLock.mutex);
    scannerLock.condition.broadcast();  // lets the waiter go if the signal never came
  }
  waiter.join();
}

// Measures as the file system does and counts what it was asked.
class CountingMeasurer final : public PathMeasurer {
 public:
  FileInfo measure(const OpenFolder* folder, const char* name, const std::string& path) override {
    asked.push_back(path);
    return PathMeasurer::measure(folder, name, path);
  }
  std::vector<std::string> asked;  // the dispatcher's own thread measures passes this small
};

// The loop's steps: a path is ready one wait after its size was found, however the paths
// around it came, and a step measures only the paths that are due.
TEST(QueueSteps, EveryPathIsReadyOneWaitAfterItsSizeWasFoundAndAStepMeasuresOnlyWhatIsDue) {
  TempDir dir;
  FakeLog log;
  FakeSleeper sleeper;  // no step sleeps: the test moves the time
  CountingMeasurer measurer;
  Dispatcher dispatcher(log, sleeper, measurer);
  const std::string first = dir.write("first", "hello");
  const std::string second = dir.write("second", "ab");
  auto stepAfter = [&](std::chrono::milliseconds passed) {
    sleeper.advance(passed);
    measurer.asked.clear();
    dispatcher.runOneStep();
    std::vector<std::string> batch;
    dispatcher.copyFromDispatchToScanner(batch);
    return batch;
  };
  using V = std::vector<std::string>;
  using namespace std::chrono_literals;

  dispatcher.addStringToItemList(first);
  EXPECT_EQ(stepAfter(0ms), V{});
  EXPECT_EQ(measurer.asked, V{first});
  dispatcher.addStringToItemList(second);
  EXPECT_EQ(stepAfter(400ms), V{});
  EXPECT_EQ(measurer.asked, V{second}) << "the first one is not due yet";
  EXPECT_EQ(stepAfter(300ms), V{});
  EXPECT_EQ(measurer.asked, V{}) << "nothing is due";
  std::ofstream(second, std::ios::app) << "cd";
  EXPECT_EQ(stepAfter(300ms), V{first}) << "a wait after its size was found";
  EXPECT_EQ(measurer.asked, V{first});
  EXPECT_EQ(stepAfter(400ms), V{});
  EXPECT_EQ(measurer.asked, V{second}) << "grown: its new size must stand for a wait";
  EXPECT_EQ(whereIs(dispatcher, second), "measured 4");
  EXPECT_EQ(stepAfter(999ms), V{});
  EXPECT_EQ(measurer.asked, V{});
  EXPECT_EQ(stepAfter(1ms), V{second});
  EXPECT_EQ(dispatcher.lengthOfBothItemLists(), 0);
}

}  // namespace
}  // namespace pembrix::test
