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

  // Its next measurement agrees with the size kept, so it is ready in this cycle.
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

  dispatcher.abortScans();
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

}  // namespace
}  // namespace pembrix::test
