// SPDX-License-Identifier: GPL-2.0-or-later
// The queue between its threads: a measurement that hangs in the file system, two workers
// taking ready sets, and the dispatcher thread's own loop. Meant to run under ThreadSanitizer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Threads.h"
#include "queue/Dispatcher.h"
#include "tests/queue/QueueTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"

namespace pembrix::test {
namespace {

using namespace std::chrono_literals;

// Measures with the real file system, but every measurement blocks until release(), as on a
// hung network mount.
class HangingMeasurer final : public PathMeasurer {
 public:
  FileInfo measure(const OpenFolder* folder, const char* name, const std::string& path) override {
    {
      MutexLock lock(mutex_);
      ++blocked_;
      changed_.broadcast();
      changed_.wait(lock, [this]() PEMBRIX_REQUIRES(mutex_) { return released_; });
      --blocked_;
    }
    return PathMeasurer::measure(folder, name, path);
  }
  // Answers once a measurement is hanging.
  bool waitUntilHanging() {
    MutexLock lock(mutex_);
    return changed_.waitUntil(lock, std::chrono::steady_clock::now() + 10s,
                              [this]() PEMBRIX_REQUIRES(mutex_) { return blocked_ > 0; });
  }
  void release() {
    MutexLock lock(mutex_);
    released_ = true;
    changed_.broadcast();
  }

 private:
  Mutex mutex_;
  CondVar changed_{mutex_};
  int blocked_ PEMBRIX_GUARDED_BY(mutex_) = 0;
  bool released_ PEMBRIX_GUARDED_BY(mutex_) = false;
};

// Runs `work` on another thread and answers whether it finished while `measurer` hangs. When it
// does not, the measurement is let go, so that a failing queue fails the test instead of hanging it.
bool finishesWhileHung(HangingMeasurer& measurer, std::function<void()> work) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(10s) == std::future_status::ready) return true;
  measurer.release();
  return false;
}

TEST(QueueThreads, NobodyWaitsForAHungMeasurement) {
  TempDir dir;
  FakeLog log;
  FakeSleeper sleeper;
  HangingMeasurer measurer;
  Dispatcher dispatcher(log, sleeper, measurer);
  std::string settling = dir.write("settling", "hello");
  std::string next = dir.write("next", "later");
  dispatcher.addStringToItemList(settling);
  dispatcher.copyItemsToMyItemListFromItemList();

  std::thread pass([&] { dispatcher.getItemSizesInMyItemList(); });
  ASSERT_TRUE(measurer.waitUntilHanging());

  // Producers, the dispatcher's wait test and the workers all go on while the pass hangs.
  EXPECT_TRUE(finishesWhileHung(measurer, [&] { dispatcher.addStringToItemList(next); }));
  EXPECT_TRUE(finishesWhileHung(measurer, [&] { EXPECT_EQ(dispatcher.lengthOfBothItemLists(), 2); }));
  EXPECT_TRUE(finishesWhileHung(measurer, [&] {
    std::vector<std::string> batch;
    dispatcher.copyFromDispatchToScanner(batch);
    EXPECT_TRUE(batch.empty());
  }));
  measurer.release();
  pass.join();
  EXPECT_EQ(whereIs(dispatcher, settling), "measured 5");
  EXPECT_EQ(whereIs(dispatcher, next), "incoming");
}

TEST(QueueThreads, AbortDuringAMeasurementDropsItsResults) {
  TempDir dir;
  FakeLog log;
  FakeSleeper sleeper;
  HangingMeasurer measurer;
  Dispatcher dispatcher(log, sleeper, measurer);
  std::string path = dir.write("file", "hello");
  std::string other = dir.write("other", "hello");
  dispatcher.addStringToItemList(path);
  dispatcher.addStringToItemList(other);
  dispatcher.copyItemsToMyItemListFromItemList();

  std::thread pass([&] { dispatcher.getItemSizesInMyItemList(); });
  ASSERT_TRUE(measurer.waitUntilHanging());
  EXPECT_TRUE(finishesWhileHung(measurer, [&] { dispatcher.abortScans(); }));
  // Entered anew while the old measurement still hangs: that measurement is not this entry's.
  dispatcher.addStringToItemList(path);
  EXPECT_TRUE(finishesWhileHung(measurer, [&] { dispatcher.copyItemsToMyItemListFromItemList(); }));
  measurer.release();
  pass.join();

  EXPECT_EQ(whereIs(dispatcher, path), "unmeasured");
  EXPECT_EQ(whereIs(dispatcher, other), "gone");
  dispatcher.moveReadyItemsToScannableList();
  EXPECT_EQ(dispatcher.scannableCount(), 0);
}

std::vector<std::string> allPaths(const std::vector<const TestWorker*>& workers) {
  std::vector<std::string> paths;
  for (const TestWorker* worker : workers) {
    for (const auto& batch : worker->batches()) paths.insert(paths.end(), batch.begin(), batch.end());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(QueueThreads, OneMovePassWakesOneWorkerWhichTakesEveryReadyPath) {
  TempDir dir;
  FakeLog log;
  FakeSleeper sleeper;
  sleeper.returnAtOnce();  // settling takes no time here
  Dispatcher dispatcher(log, sleeper);
  TestWorker first(dispatcher);
  TestWorker second(dispatcher);
  auto bothWaiting = [&] {
    MutexLock lock(dispatcher.scannerLock().mutex);
    return first.waiting() && second.waiting();
  };
  ASSERT_TRUE(waitFor(bothWaiting));

  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) paths.push_back(dir.write("f" + std::to_string(i), "content"));
  for (const auto& path : paths) dispatcher.addStringToItemList(path);
  dispatcher.runOneCycle();

  ASSERT_TRUE(waitFor([&] { return allPaths({&first, &second}).size() == paths.size(); }));
  ASSERT_TRUE(waitFor(bothWaiting));
  int nonEmpty = 0;
  for (const TestWorker* worker : {&first, &second}) {
    for (const auto& batch : worker->batches()) {
      if (batch.empty()) continue;
      ++nonEmpty;
      EXPECT_EQ(batch.size(), paths.size()) << "one worker takes the whole ready set";
    }
  }
  EXPECT_EQ(nonEmpty, 1);
  EXPECT_EQ(dispatcher.scannableCount(), 0);
}

TEST(QueueThreads, TwoWorkersTakeEveryPathExactlyOnceWhileProducersAdd) {
  TempDir dir;
  FakeLog log;
  FakeSleeper sleeper;
  sleeper.returnAtOnce();  // settling takes no time here
  Dispatcher dispatcher(log, sleeper);
  constexpr int kPerProducer = 150;
  std::vector<std::string> expected;
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kPerProducer; ++i) {
      expected.push_back(dir.write("p" + std::to_string(p) + "-" + std::to_string(i), "x"));
    }
  }
  std::sort(expected.begin(), expected.end());

  TestWorker first(dispatcher);
  TestWorker second(dispatcher);
  std::atomic<bool> producersDone{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        dispatcher.addStringToItemList(dir.path() + "/p" + std::to_string(p) + "-" + std::to_string(i));
        if (i % 10 == 0) std::this_thread::yield();
      }
    });
  }
  std::thread doneMarker([&] {
    for (auto& producer : producers) producer.join();
    producersDone.store(true);
  });

  // This thread is the dispatcher: cycles while anything is incoming or settling.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(producersDone.load() && dispatcher.lengthOfBothItemLists() == 0)) {
    dispatcher.runOneCycle();
  }
  doneMarker.join();
  ASSERT_TRUE(waitFor([&] { return dispatcher.scannableCount() == 0; }));
  first.stop();
  second.stop();

  EXPECT_EQ(allPaths({&first, &second}), expected);
}

// The dispatcher thread's loop never returns, so what it runs on lives for the whole process.
struct LoopRig {
  explicit LoopRig(TempDir& folder) : dir(folder) { fastSleeper.returnAtOnce(); }
  FakeLog log;
  FakeSleeper fastSleeper;
  Dispatcher fast{log, fastSleeper};
  Dispatcher real{log, realSleeper()};
  TempDir& dir;
};

LoopRig& loopRig() {
  static TempDir dir;  // removed at exit; the loops are idle then
  static LoopRig* rig = [] {
    auto* made = new LoopRig(dir);
    startDetachedThread("queue-test-fast", [made] { made->fast.mainLoop(); });
    startDetachedThread("queue-test-real", [made] { made->real.mainLoop(); });
    return made;
  }();
  return *rig;
}

TEST(QueueThreads, DispatcherLoopWakesForEachAdditionAfterGoingIdle) {
  LoopRig& rig = loopRig();
  Dispatcher& dispatcher = rig.fast;
  TestWorker first(dispatcher);
  TestWorker second(dispatcher);
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round) {
    std::string path = rig.dir.write("loop-" + std::to_string(round), "hello");
    expected.push_back(path);
    dispatcher.addStringToItemList(path);
    ASSERT_TRUE(waitFor([&] { return allPaths({&first, &second}).size() == expected.size(); })) << "round " << round;
    // Idle again: nothing incoming and nothing settling, so the loop goes back to its wait.
    ASSERT_TRUE(waitFor([&] { return dispatcher.lengthOfBothItemLists() == 0; }));
  }
  first.stop();
  second.stop();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(allPaths({&first, &second}), expected);
}

TEST(QueueThreads, ShippedOneSecondWaitSettlesAFileAfterAtLeastOneSecond) {
  LoopRig& rig = loopRig();
  std::string path = rig.dir.write("real-wait", "hello");
  auto start = std::chrono::steady_clock::now();
  rig.real.addStringToItemList(path);
  ASSERT_TRUE(waitFor([&] { return rig.real.scannableCount() == 1; }, 20));
  // Two measurements one second apart must agree before anything is ready.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  std::vector<std::string> batch;
  rig.real.copyFromDispatchToScanner(batch);
  EXPECT_EQ(batch, std::vector<std::string>{path});
}

}  // namespace
}  // namespace pembrix::test
