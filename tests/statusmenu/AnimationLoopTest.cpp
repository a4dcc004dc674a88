// SPDX-License-Identifier: GPL-2.0-or-later
// The animation loop on a virtual clock: the test holds the loop in chosen pauses, changes the
// activity count there (from this and other threads), and reads the images as they were issued.
#include "tests/statusmenu/StatusMenuTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace pembrix::test {
namespace {

using T = Throbber;
using Images = std::vector<std::string>;

Images forwardPass() {
  Images frames;
  for (int n = 1; n <= 8; ++n) frames.push_back("scanning" + std::to_string(n));
  return frames;
}

Images backwardPass() {
  Images frames = forwardPass();
  std::reverse(frames.begin(), frames.end());
  return frames;
}

Images operator+(Images a, const Images& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Images times(int passes, const Images& pass) {
  Images all;
  for (int i = 0; i < passes; ++i) all = all + pass;
  return all;
}

class AnimationLoopTest : public ::testing::Test {
 protected:
  // One watched folder, the loop started and released from its first poll, held from then on
  // in its one-second pauses and after the first frame of every pass.
  void startWatching() {
    h.fill({"/srv/pembrix-test/watched"});
    h.startLoop();
    h.sleeper.holdSleepsOf({T::kIdlePoll, T::kFirstFramePause});
    mark();
    h.sleeper.release();
  }

  // Images issued from here on are what `since` answers.
  void mark() {
    h.ui.drain();
    from = h.status.images().size();
  }
  std::vector<FakeStatusItem::Shown> shownSince() {
    h.ui.drain();
    auto all = h.status.images();
    return {all.begin() + static_cast<long>(from), all.end()};
  }
  Images since() {
    Images names;
    for (const auto& shown : shownSince()) names.push_back(shown.image);
    return names;
  }

  // Lets the loop run to its next held pause, which must be of `length`.
  void runTo(std::chrono::milliseconds length) {
    h.sleeper.release();
    ASSERT_TRUE(h.sleeper.waitUntilHeld()) << "the loop did not pause again";
    ASSERT_EQ(h.sleeper.heldLength(), length);
  }
  void awaitHeld(std::chrono::milliseconds length) {
    ASSERT_TRUE(h.sleeper.waitUntilHeld()) << "the loop did not pause";
    ASSERT_EQ(h.sleeper.heldLength(), length);
  }

  // The loop polls `polls` times, shows nothing, and the stopped state stands.
  void expectPollsInTheRestingState(int polls) {
    for (int poll = 0; poll < polls; ++poll) ASSERT_NO_FATAL_FAILURE(runTo(T::kIdlePoll));
    EXPECT_TRUE(since().empty());
    EXPECT_EQ(h.status.image(), "default");
    EXPECT_EQ(h.status.toolTip(), "Not watching");
    EXPECT_FALSE(h.status.isEnabled(T::kAbortMenuItem));
    EXPECT_TRUE(h.status.isEnabled(T::kStartMenuItem));
  }

  void TearDown() override { EXPECT_EQ(h.status.offThreadCalls(), 0) << "a widget was touched off its thread"; }

  MenuHarness h;
  size_t from = 0;
};

TEST_F(AnimationLoopTest, ABusyPeriodOfAnyLengthShowsWholePassesThenTheWatchingState) {
  for (int passes : {1, 3}) {
    SCOPED_TRACE(std::to_string(passes) + " passes");
    if (passes == 1) startWatching();
    mark();
    h.controller->modifyScannerCountBy(1);
    awaitHeld(T::kFirstFramePause);
    h.ui.drain();
    EXPECT_TRUE(h.status.isEnabled(T::kAbortMenuItem));
    EXPECT_FALSE(h.status.isEnabled(T::kStopMenuItem));
    EXPECT_EQ(h.status.toolTip(), "Scanning…");
    for (int pass = 2; pass <= passes; ++pass) ASSERT_NO_FATAL_FAILURE(runTo(T::kFirstFramePause));
    // The count falls right after the pass's first frame: the pass still runs to its end.
    h.controller->modifyScannerCountBy(-1);
    runTo(T::kIdlePoll);

    auto shown = shownSince();
    EXPECT_EQ(since(), times(passes, forwardPass()) + Images{"watching"});
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().issuedAt - shown.front().issuedAt, passes * std::chrono::milliseconds(900));
    EXPECT_FALSE(h.status.isEnabled(T::kAbortMenuItem));
    EXPECT_TRUE(h.status.isEnabled(T::kStopMenuItem));
    EXPECT_EQ(h.status.toolTip(), "Watching 1 folder");
    h.sleeper.release();
  }
}

TEST_F(AnimationLoopTest, WatchingWithNothingToDoWaitsWithoutWaking) {
  startWatching();
  h.controller->modifyScannerCountBy(1);
  awaitHeld(T::kFirstFramePause);
  h.controller->modifyScannerCountBy(-1);
  runTo(T::kIdlePoll);
  size_t sleeps = h.sleeper.durations().size();
  h.sleeper.release();
  // From here the loop waits for the count to rise; a polling loop would sleep again.
  EXPECT_FALSE(waitFor([&] { return h.sleeper.durations().size() > sleeps; }, 0.3));
  mark();
  h.controller->modifyScannerCountBy(1);
  awaitHeld(T::kFirstFramePause);
  EXPECT_EQ(h.sleeper.durations().size(), sleeps + 1);
  EXPECT_EQ(since(), Images{"scanning1"});
  h.controller->modifyScannerCountBy(-1);
}

TEST_F(AnimationLoopTest, AnUpdateStartedDuringScansIsShownForwardUntilTheCountIsZero) {
  startWatching();
  h.controller->modifyScannerCountBy(1);
  awaitHeld(T::kFirstFramePause);
  h.throbber->startUpdate();
  runTo(T::kFirstFramePause);
  h.controller->modifyScannerCountBy(-1);  // the scans end, the update goes on
  runTo(T::kFirstFramePause);
  h.throbber->stopUpdate();
  runTo(T::kIdlePoll);
  EXPECT_EQ(since(), times(3, forwardPass()) + Images{"watching"});
  // The animation keeps its direction; the tooltip tells what runs: the scans first, then the
  // update alone.
  h.ui.drain();
  auto tips = h.status.toolTips();
  auto scanning = std::find(tips.begin(), tips.end(), "Scanning…");
  auto updating = std::find(tips.begin(), tips.end(), "Updating virus definitions…");
  EXPECT_NE(scanning, tips.end());
  EXPECT_NE(updating, tips.end());
  EXPECT_LT(scanning, updating);
  EXPECT_EQ(h.status.toolTip(), "Watching 1 folder");
  EXPECT_EQ(h.controller->scannerCount(), 0);
}

TEST_F(AnimationLoopTest, AScanStartedDuringAnUpdateIsShownBackwardThenForwardAfterASecondOfWatching) {
  startWatching();
  h.throbber->startUpdate();
  awaitHeld(T::kFirstFramePause);
  h.ui.drain();
  EXPECT_EQ(h.status.toolTip(), "Updating virus definitions…");
  h.controller->modifyScannerCountBy(1);
  runTo(T::kFirstFramePause);
  h.throbber->stopUpdate();  // the scan goes on
  runTo(T::kIdlePoll);
  EXPECT_EQ(since(), times(2, backwardPass()) + Images{"watching"});
  EXPECT_EQ(h.status.toolTip(), "Watching 1 folder");
  EXPECT_TRUE(h.status.isEnabled(T::kStopMenuItem));

  runTo(T::kFirstFramePause);
  h.controller->modifyScannerCountBy(-1);
  runTo(T::kIdlePoll);
  auto shown = shownSince();
  ASSERT_EQ(shown.size(), 8u + 1u + 8u + 8u + 1u);
  EXPECT_EQ(since(), times(2, backwardPass()) + Images{"watching"} + forwardPass() + Images{"watching"});
  const auto& watching = shown[16];
  const auto& forwardStart = shown[17];
  EXPECT_GE(forwardStart.issuedAt - watching.issuedAt, T::kIdlePoll);
}

TEST_F(AnimationLoopTest, WithoutWatchedFoldersTheRestingImageStaysHoweverHighTheCount) {
  h.startLoop();
  mark();
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([this] {
      for (int n = 0; n < 3; ++n) h.controller->modifyScannerCountBy(1);
    });
  }
  for (auto& worker : workers) worker.join();
  h.throbber->startUpdate();
  ASSERT_EQ(h.controller->scannerCount(), 13);
  ASSERT_NO_FATAL_FAILURE(expectPollsInTheRestingState(10));
  h.throbber->stopUpdate();
  h.controller->modifyScannerCountBy(-12);
}

TEST_F(AnimationLoopTest, WatchingStoppedDuringABusyPeriodEndsInTheStoppedState) {
  startWatching();
  h.controller->modifyScannerCountBy(1);
  awaitHeld(T::kFirstFramePause);
  // The watcher thread stops watching while the scan runs on.
  std::thread([this] { h.throbber->clearMenu(); }).join();
  runTo(T::kFirstFramePause);
  h.controller->modifyScannerCountBy(-1);
  runTo(T::kIdlePoll);

  // The stop shows the resting image at once; the pass goes on to its end.
  Images firstPass = forwardPass();
  firstPass.insert(firstPass.begin() + 1, "default");
  EXPECT_EQ(since(), firstPass + forwardPass() + Images{"default"});
  EXPECT_FALSE(h.throbber->isCurrentlyWatching());
  EXPECT_EQ(h.status.toolTip(), "Not watching");
  // The stopped state as a stop from watching leaves it: start only, the busy items given back.
  EXPECT_TRUE(h.status.isEnabled(T::kStartMenuItem));
  EXPECT_FALSE(h.status.isEnabled(T::kStopMenuItem));
  EXPECT_FALSE(h.status.isEnabled(T::kRestartMenuItem));
  EXPECT_FALSE(h.status.isEnabled(T::kAbortMenuItem));
  EXPECT_FALSE(h.status.isEnabled(T::kAbortConfirmMenuItem));
  EXPECT_TRUE(h.status.isEnabled(T::kUpdateDefsMenuItem));
  EXPECT_TRUE(h.status.isEnabled(T::kQuitMenuItem));
  EXPECT_FALSE(h.status.isEnabled(T::kFoldersWatchedMenuItem));

  // Not watching, the loop polls and animates nothing.
  mark();
  h.controller->modifyScannerCountBy(1);
  for (int poll = 0; poll < 3; ++poll) ASSERT_NO_FATAL_FAILURE(runTo(T::kIdlePoll));
  EXPECT_TRUE(since().empty());
  h.controller->modifyScannerCountBy(-1);
}

TEST_F(AnimationLoopTest, WatchingStoppedWhileIdleGoesBackToThePollAndAnimatesNoLaterUpdate) {
  startWatching();
  h.controller->modifyScannerCountBy(1);
  awaitHeld(T::kFirstFramePause);
  h.controller->modifyScannerCountBy(-1);
  runTo(T::kIdlePoll);
  h.sleeper.release();
  // The loop now waits for work; the watcher thread stops watching.
  std::thread([this] { h.throbber->clearMenu(); }).join();
  awaitHeld(T::kIdlePoll);
  mark();
  h.throbber->startUpdate();
  ASSERT_NO_FATAL_FAILURE(expectPollsInTheRestingState(3));
  h.throbber->stopUpdate();
}

// Split at each resting image: every busy stretch must be whole passes of one direction.
void expectWholePasses(const Images& images) {
  const Images forward = forwardPass(), backward = backwardPass();
  Images stretch;
  auto check = [&] {
    ASSERT_EQ(stretch.size() % 8, 0u) << "a pass was cut short";
    for (size_t at = 0; at < stretch.size(); at += 8) {
      Images pass(stretch.begin() + static_cast<long>(at), stretch.begin() + static_cast<long>(at) + 8);
      const Images& direction = stretch[0] == "scanning1" ? forward : backward;
      ASSERT_EQ(pass, direction) << "pass " << at / 8 << " of a busy stretch";
    }
    stretch.clear();
  };
  for (const auto& image : images) {
    if (image == "watching" || image == "default") {
      check();
    } else {
      stretch.push_back(image);
    }
  }
  check();
}

TEST_F(AnimationLoopTest, CountChangedFromSeveralThreadsLeavesWholePassesAndTheWatchingState) {
  startWatching();
  h.sleeper.holdSleepsOf({});
  h.sleeper.release();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this] {
      for (int n = 0; n < 200; ++n) {
        h.controller->modifyScannerCountBy(1);
        std::this_thread::yield();
        h.controller->modifyScannerCountBy(-1);
      }
    });
  }
  threads.emplace_back([this] {
    for (int n = 0; n < 50; ++n) {
      h.throbber->startUpdate();
      std::this_thread::yield();
      h.throbber->stopUpdate();
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(h.controller->scannerCount(), 0);

  // Settle: one more busy period, held, so that the loop is known to end in its pause.
  h.sleeper.holdSleepsOf({T::kIdlePoll, T::kFirstFramePause});
  h.controller->modifyScannerCountBy(1);
  ASSERT_TRUE(h.sleeper.waitUntilHeld());
  while (h.sleeper.heldLength() != T::kFirstFramePause) {
    h.sleeper.release();
    ASSERT_TRUE(h.sleeper.waitUntilHeld());
  }
  h.controller->modifyScannerCountBy(-1);
  runTo(T::kIdlePoll);

  expectWholePasses(since());
  EXPECT_EQ(h.status.image(), "watching");
  EXPECT_EQ(h.status.toolTip(), "Watching 1 folder");
  EXPECT_TRUE(h.status.isEnabled(T::kStopMenuItem));
  EXPECT_FALSE(h.status.isEnabled(T::kAbortMenuItem));
  EXPECT_TRUE(h.status.isEnabled(T::kUpdateDefsMenuItem));
}

}  // namespace
}  // namespace pembrix::test
