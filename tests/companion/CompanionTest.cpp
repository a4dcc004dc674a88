// SPDX-License-Identifier: GPL-2.0-or-later
// The companion actions and the scripted restart over fakes: launching, the bounded wait for the
// companion off the user-interface thread, quitting after openPrefsButton, and the buttons of
// noEngineWindow.
#include "controller/PembrixVaktor.h"
#include "tests/support/ControllerFixture.h"
#include "tests/support/FakeRooms.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

#include <atomic>

namespace pembrix::test {
namespace {

constexpr const char* kOpenPrefsSignal = "PembrixShouldOpenPrefs:PembrixVaktor";
constexpr const char* kHasQuitSignal = "PembrixVaktorHasQuit:PembrixVaktor";

class CompanionTest : public ::testing::Test {
 protected:
  CompanionTest() {
    tp.ui.immediate = false;
    tp.sleeper.onSleep = [this](std::chrono::milliseconds duration) {
      // Runs on the waiting thread, which is also the only caller of isApplicationActive then.
      slept.push_back(duration);
      if (static_cast<int>(slept.size()) == comesUpAfterSleeps) tp.workspace.active = true;
    };
  }

  ~CompanionTest() override {
    // The wait for the companion ends by handing its result to the user-interface thread.
    if (waiting) EXPECT_TRUE(waitFor([&] { return pendingRan(); }, 30)) << "the wait did not end";
  }

  // Runs what the wait handed to the user-interface thread; answers whether anything ran.
  bool pendingRan() {
    if (tp.ui.runPending() == 0) return false;
    waiting = false;
    return true;
  }

  // openPrefs as the user-interface thread runs it, then what it hands over, until it is done.
  // Answers whether the agent quit.
  bool openPrefsAndFinish(bool senderIsOpenPrefsButton) {
    bool quit = false;
    try {
      waiting = true;
      controller.openPrefs(senderIsOpenPrefsButton);
      if (tp.bus.posted.empty() && tp.app.beeps == 0) {
        EXPECT_TRUE(waitFor([&] { return pendingRan(); }, 30)) << "the wait did not end";
      } else {
        waiting = false;
      }
    } catch (const ExitCalled& exit) {
      EXPECT_EQ(exit.status, 0);
      waiting = false;
      quit = true;
    }
    return quit;
  }

  TestPlatform tp;
  ControllerOverFakes fakes{tp.platform};
  FakeStatusMenu& menu = fakes.menu;
  PembrixVaktor& controller = fakes.controller;
  std::vector<std::chrono::milliseconds> slept;  // written by the waiting thread only
  int comesUpAfterSleeps = -1;
  bool waiting = false;
};

TEST_F(CompanionTest, OpenAppLaunchesTheCompanionByItsIdAndLooksAtNothingElse) {
  for (bool launches : {true, false}) {
    tp.workspace.launched.clear();
    tp.workspace.launchResult = launches;
    controller.openApp();
    EXPECT_EQ(tp.workspace.launched, (std::vector<std::string>{"org.pembrix.Pembrix"}));
    EXPECT_EQ(tp.app.beeps, 0);
    EXPECT_TRUE(tp.bus.posted.empty());
  }
}

TEST_F(CompanionTest, OpenAppFromErrorQuitsWhetherTheLaunchWorkedOrNot) {
  for (bool launches : {true, false}) {
    tp.workspace.launched.clear();
    tp.bus.posted.clear();
    tp.workspace.launchResult = launches;
    try {
      controller.openAppFromError();
      ADD_FAILURE() << "the agent did not quit";
    } catch (const ExitCalled& exit) {
      EXPECT_EQ(exit.status, 0);
    }
    EXPECT_EQ(tp.workspace.launched, (std::vector<std::string>{"org.pembrix.Pembrix"}));
    EXPECT_EQ(tp.bus.posted, (std::vector<std::string>{kHasQuitSignal}));
  }
}

TEST_F(CompanionTest, OpenPrefsWaitsForTheCompanionAtMostThirtySecondsThenPostsOrBeeps) {
  struct Case {
    const char* name;
    bool launches;
    bool runningAtOnce;
    int comesUpAfterSleeps;  // -1: never
    bool fromOpenPrefsButton;
    std::vector<std::string> posted;
    int beeps;
    size_t sleeps;
    bool quits;
  };
  const std::vector<Case> cases = {
      {"already running, from the menu", true, true, -1, false, {kOpenPrefsSignal}, 0, 0, false},
      {"comes up after 3 s, from the menu", true, false, 3, false, {kOpenPrefsSignal}, 0, 3, false},
      {"comes up in the last second", true, false, 30, false, {kOpenPrefsSignal}, 0, 30, false},
      {"never comes up, from the menu", true, false, -1, false, {}, 1, 30, false},
      {"cannot be launched, from the menu", false, false, -1, false, {}, 1, 0, false},
      {"already running, from openPrefsButton", true, true, -1, true, {kOpenPrefsSignal, kHasQuitSignal}, 0, 0, true},
      {"comes up after 2 s, from openPrefsButton",
       true,
       false,
       2,
       true,
       {kOpenPrefsSignal, kHasQuitSignal},
       0,
       2,
       true},
      {"never comes up, from openPrefsButton", true, false, -1, true, {kHasQuitSignal}, 1, 30, true},
      {"cannot be launched, from openPrefsButton", false, false, -1, true, {kHasQuitSignal}, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tp.bus.posted.clear();
    tp.app.beeps = 0;
    tp.log.clear();
    slept.clear();
    tp.workspace.launched.clear();
    tp.workspace.launchResult = c.launches;
    tp.workspace.active = c.runningAtOnce;
    comesUpAfterSleeps = c.comesUpAfterSleeps;

    EXPECT_EQ(openPrefsAndFinish(c.fromOpenPrefsButton), c.quits);
    EXPECT_EQ(tp.workspace.launched, (std::vector<std::string>{"org.pembrix.Pembrix"}));
    EXPECT_EQ(tp.bus.posted, c.posted);
    EXPECT_EQ(tp.app.beeps, c.beeps);
    EXPECT_EQ(slept.size(), c.sleeps);
    for (auto duration : slept) EXPECT_EQ(duration, std::chrono::seconds(1));
    bool gaveUp = c.launches && c.beeps == 1;
    EXPECT_EQ(tp.log.count("The companion org.pembrix.Pembrix did not come up within 30 seconds; its "
                           "preferences were not opened"),
              gaveUp ? 1 : 0);
  }
}

TEST_F(CompanionTest, TheWaitForTheCompanionLeavesTheUserInterfaceThreadFree) {
  // The companion comes up only once the test lets the waiting thread's first sleep end.
  std::atomic<bool> released{false}, sleeping{false};
  tp.sleeper.onSleep = [&](std::chrono::milliseconds) {
    sleeping = true;
    while (!released) std::this_thread::yield();
    tp.workspace.active = true;
  };
  waiting = true;
  controller.openPrefs(false);  // returns while the companion is not up yet
  ASSERT_TRUE(waitFor([&] { return sleeping.load(); }));
  EXPECT_TRUE(tp.bus.posted.empty());
  released = true;
  ASSERT_TRUE(waitFor([&] { return pendingRan(); }, 30));
  EXPECT_EQ(tp.bus.posted, (std::vector<std::string>{kOpenPrefsSignal}));
}

TEST_F(CompanionTest, TheScriptedRestartAsksTheMenuAndAnswersWhatItDid) {
  controller.setUpCompanionAndScripting();
  for (int call = 1; call <= 2; ++call) {
    EXPECT_EQ(tp.scripting.call(), "Restart Requested");
    EXPECT_EQ(menu.calls.count("canRestartFromAS"), call);
  }
  // A refused restart says why: here nothing is watched.
  menu.restartAllowed = false;
  EXPECT_EQ(tp.scripting.call(), "Not restarted: no folder is being watched");
  controller.modifyScannerCountBy(1);
  EXPECT_EQ(tp.scripting.call(), "Not restarted: a scan is running");
  controller.modifyScannerCountBy(-1);
  // The restart itself is the menu's to decide (it runs only while the restart item is enabled).
  EXPECT_EQ(menu.calls.count("clearMenu"), 0);
}

TEST_F(CompanionTest, NoEngineWindowsButtonsLeadToTheCompanion) {
  controller.setUpCompanionAndScripting();
  struct Case {
    const char* button;
    std::vector<std::string> posted;
  };
  tp.workspace.active = true;
  for (const Case& c : {Case{"openAppFromErrorButton", {kHasQuitSignal}},
                        Case{"openPrefsButton", {kOpenPrefsSignal, kHasQuitSignal}}}) {
    SCOPED_TRACE(c.button);
    tp.bus.posted.clear();
    tp.workspace.launched.clear();
    EXPECT_THROW(tp.panels.press("noEngineWindow", c.button), ExitCalled);
    EXPECT_EQ(tp.workspace.launched, (std::vector<std::string>{"org.pembrix.Pembrix"}));
    EXPECT_EQ(tp.bus.posted, c.posted);
  }
}

}  // namespace
}  // namespace pembrix::test
