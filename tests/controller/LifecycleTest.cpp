// SPDX-License-Identifier: GPL-2.0-or-later
// The controller's lifecycle: start, stop, restart, sleep, wake, quit and terminate, over fakes
// of its rooms and of the platform. A reachable "clamd" is a socket that answers PONG.
#include "controller/PembrixVaktor.h"
#include "scanner/ScanHost.h"
#include "queue/Dispatcher.h"
#include "tests/support/ControllerFixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace pembrix::test {
namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

class ControllerTest : public ControllerFixture {
 protected:
  ControllerTest() {
    tp.prefs.companion["VaktorFolderArray"] =
        PrefValue::array({{{"pathName", temp.path() + "/watched"}, {"WatchSubdirs", true}}});
  }

  FakeWatcher& watcher() { return *rooms.watcher; }

  // startWatcher runs the watcher's loop on a thread of its own.
  void waitUntilWatching(int loops) {
    ASSERT_TRUE(waitFor([&] { return watcher().loops.load() >= loops && watcher().isWatching(); }))
        << "the watcher loop did not start; the log:\n"
        << joined(tp.log.lines());
  }

  // The count is taken before the start and one more loop is awaited, so an earlier loop cannot be
  // mistaken for the new one.
  void startWatching() {
    int loops = watcher().loops.load();
    controller->startWatcher();
    waitUntilWatching(loops + 1);
  }

  // The log lines of the lifecycle itself, in order.
  std::vector<std::string> lifecycleLines() {
    static const std::vector<std::string> known = {
        "restartWatcher", "Nighty night!", "Wakey wakey!",
        "We're currently watching for changes, so stop and then register to know when we wake up again"};
    std::vector<std::string> lines;
    for (const auto& line : tp.log.lines()) {
      if (std::find(known.begin(), known.end(), line) != known.end()) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(ControllerTest, ConstructionNamesTheTwoWorkers) {
  ASSERT_EQ(rooms.workers.size(), 2u);
  EXPECT_EQ(rooms.workers[0]->myName(), "firstPatientScanner");
  EXPECT_EQ(rooms.workers[1]->myName(), "secondPatientScanner");
  EXPECT_EQ(controller->scannerCount(), 0);
}

TEST_F(ControllerTest, StartGivesBothWorkersOneParameterSetThenFillsTheMenuThenWatches) {
  startWatching();
  auto first = rooms.workers[0]->params();
  auto second = rooms.workers[1]->params();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0], second[0]);
  auto calls = menu.calls.calls();
  auto clear = std::find(calls.begin(), calls.end(), "clearMenu");
  ASSERT_NE(clear, calls.end());
  EXPECT_NE(std::find(clear, calls.end(), "setReady"), calls.end());
  EXPECT_EQ(controller->getWatchList()->watchedFolderList, std::vector<std::string>{temp.path() + "/watched"});
}

TEST_F(ControllerTest, StartWithoutEngineShowsThePanelAndPreparesTheMenu) {
  pong.reset();
  tp.processList.set({});
  tp.processes.onCreate = [] { return std::make_unique<ScriptedChild>("", 0); };
  tp.prefs.companion.erase("PathToClamav");
  controller->startWatcher();
  EXPECT_EQ(tp.panels.shown, std::vector<std::string>{"noEngineWindow"});
  EXPECT_EQ(menu.calls.calls(), std::vector<std::string>{"enableMenuItems 0"});
  EXPECT_EQ(watcher().loops.load(), 0);
  EXPECT_TRUE(tp.log.contains("ClamAV installation couldn't be found.  Quitting now.\n"));
  // With no folder set the agent tried to prepare its own, and says why it could not.
  EXPECT_EQ(tp.firstStart.prepared.size(), 1u);
  EXPECT_TRUE(
      tp.log.contains("No ClamAV folder is set, and the agent's own /nonexistent/own-clamav cannot be "
                      "prepared: FakeFirstStart: no preparation scripted"));
}

TEST_F(ControllerTest,
       AFirstStartWithoutAFolderPreparesTheAgentsOwnWritesTheDefaultsAndSaysOnceItKnowsTestSignaturesOnly) {
  tp.processList.set({});
  tp.prefs.companion.erase("PathToClamav");
  const std::string own = temp.path() + "/own";
  temp.write("own/sbin/clamd", "#!/bin/sh\nexit 0\n");
  temp.write("own/bin/clamdscan", "#!/bin/sh\nexit 0\n");
  temp.write("own/etc/clamd.conf", "LocalSocket " + socket + "\n");
  temp.write("own/db/pembrix-test.ndb", "");
  tp.firstStart.folder = own;
  tp.firstStart.preparation = {true, "", true};
  tp.firstStart.writeResult = true;
  tp.strings.texts["TEST_SIGNATURES_ONLY"] = "Test signatures only: Update Virus Definitions";

  startWatching();
  // The next reading finds the clamd it started: the agent's own, not a system clamd to adopt.
  tp.processList.set(
      {listedProcess(4343, {own + "/sbin/clamd", "-c", own + "/etc/clamd.conf"}, tp.processList.ownUid.load())});
  controller->restartWatcher();
  waitUntilWatching(2);

  EXPECT_EQ(tp.firstStart.prepared,
            std::vector<std::string>(2, own + " " + tp.app.resources + "/clamav/pembrix-test.ndb"));
  EXPECT_EQ(tp.firstStart.written, std::vector<std::string>(2, own));
  ASSERT_TRUE(controller->scanParameters());
  EXPECT_EQ(controller->scanParameters()->executable, own + "/bin/clamdscan");
  EXPECT_EQ(controller->freshclamPATH(), own + "/bin/freshclam");
  EXPECT_TRUE(controller->engine().clamdIsOurs());
  EXPECT_FALSE(tp.log.contains("No ClamAV folder is set; the running clamd"));
  size_t told = 0;
  for (const auto& posted : tp.notifications.posted()) {
    told += posted.description.find("Update Virus Definitions") != std::string::npos;
  }
  EXPECT_EQ(told, 1u) << "told once, however often the preferences are read";
  EXPECT_NE(menu.preferenceWarning().find("Update Virus Definitions"), std::string::npos) << menu.preferenceWarning();
  EXPECT_TRUE(tp.panels.shown.empty());
}

// The state table of sleep, wake and restart.
struct LifecycleCase {
  const char* name;
  bool watchingAtStart;
  std::vector<std::string> events;         // "sleep", "wake", "restart", "stop"
  std::vector<std::string> expectedLines;  // lifecycle log lines, in order
  int expectedLoops;                       // watcher loops started in all
  int expectedStops;                       // stopWatching calls in all
  bool watchingAtEnd;
};

// Joins the fixture with the table, so each row gets a new controller and new fakes.
class LifecycleTable : public ControllerTest, public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(LifecycleTable, FollowsTheStateTable) {
  const LifecycleCase& c = GetParam();
  if (c.watchingAtStart) startWatching();
  // Drops what the start logged, so the expected lines belong to the events alone.
  tp.log.clear();
  for (const auto& event : c.events) {
    // Only these four names do anything, so a new event needs its own line here.
    if (event == "sleep") controller->goingToSleep();
    if (event == "wake") controller->wakingUp();
    if (event == "restart") controller->restartWatcher();
    if (event == "stop") controller->stopWatcher();
  }
  // A start runs the watcher's loop on a thread of its own.
  waitFor([&] { return watcher().loops.load() == c.expectedLoops && watcher().isWatching() == c.watchingAtEnd; });
  EXPECT_EQ(lifecycleLines(), c.expectedLines);
  EXPECT_EQ(watcher().loops.load(), c.expectedLoops);
  EXPECT_EQ(watcher().stops.load(), c.expectedStops);
  EXPECT_EQ(watcher().isWatching(), c.watchingAtEnd);
}

const char* kSleepLine =
    "We're currently watching for changes, so stop and then register to know when we wake up again";

INSTANTIATE_TEST_SUITE_P(
    Controller, LifecycleTable,
    ::testing::Values(
        LifecycleCase{"SleepWhileWatchingThenWake",
                      true,
                      {"sleep", "wake"},
                      {kSleepLine, "Nighty night!", "Wakey wakey!"},
                      2,
                      1,
                      true},
        LifecycleCase{
            "SleepWhileNotWatchingThenWake", false, {"sleep", "wake"}, {"Nighty night!", "Wakey wakey!"}, 0, 0, false},
        LifecycleCase{"TwoWakesAfterOneSleepStartOnce",
                      true,
                      {"sleep", "wake", "wake"},
                      {kSleepLine, "Nighty night!", "Wakey wakey!", "Wakey wakey!"},
                      2,
                      1,
                      true},
        LifecycleCase{"WakeWithoutSleepOnlyLogs", false, {"wake"}, {"Wakey wakey!"}, 0, 0, false},
        LifecycleCase{"RestartWhileNotWatchingStartsWithoutStop", false, {"restart"}, {"restartWatcher"}, 1, 0, true},
        LifecycleCase{"RestartWhileWatchingStopsFirst", true, {"restart"}, {"restartWatcher"}, 2, 1, true},
        LifecycleCase{"StopThenSleepThenWakeStaysStopped",
                      true,
                      {"stop", "sleep", "wake"},
                      {"Nighty night!", "Wakey wakey!"},
                      1,
                      1,
                      false}),
    [](const ::testing::TestParamInfo<LifecycleCase>& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, StopUndoesTheStartInOrder) {
  startWatching();
  // Forgets the calls of the start, so clearMenu must be the one call made by the stop.
  menu.calls.clear();
  controller->stopWatcher();
  EXPECT_FALSE(watcher().isWatching());
  EXPECT_EQ(menu.calls.calls(), std::vector<std::string>{"clearMenu"});
  EXPECT_FALSE(tp.mounts.observing);
  EXPECT_TRUE(controller->getWatchList()->watchedFolderList.empty());
  // The parameter set goes with the watch list: none remains after a stop, and the next start has
  // to make a new one.
  EXPECT_EQ(controller->scanParameters(), nullptr);
}

// Quit and terminate: both post "PembrixVaktorHasQuit" and exit with 0.
struct QuitCase {
  const char* name;
  bool watching;
  bool throughTermination;
  bool clamdRunning = true;  // false: the reading starts the folder's clamd
  bool relaunching = false;  // the agent ends to start again (after the logger's repair)
};

class QuitTable : public ControllerTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitTable, PostsHasQuitAndExitsWithZero) {
  if (!GetParam().clamdRunning) tp.processList.set({});
  if (GetParam().watching) startWatching();
  tp.bus.observeControlSignals([] {}, [] {});
  if (GetParam().relaunching) tp.app.requestTermination();
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): read after the catch, which the analyzer does not follow
  const bool launched = controller->engine().weLaunchedClamd();
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): read after the catch, as above
  const bool ours = controller->engine().clamdIsOurs();
  int status = -1;
  try {
    if (GetParam().throughTermination) {
      controller->applicationWillTerminate();
    } else {
      controller->quit();
    }
  } catch (const ExitCalled& exit) {
    status = exit.status;
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tp.bus.posted, std::vector<std::string>{"PembrixVaktorHasQuit:PembrixVaktor"});
  EXPECT_FALSE(tp.bus.observingControl);
  EXPECT_FALSE(watcher().isWatching());
  EXPECT_EQ(rooms.workers[0]->kills.load(), 1) << "the workers' own clients are ended";
  EXPECT_EQ(rooms.workers[1]->kills.load(), 1);
  const bool askedToEnd = tp.log.contains("trying to quit clamd");
  // The agent's own daemon (of its folder, found running or started) is ended, except by a
  // relaunch: the next run takes it over.
  EXPECT_EQ(askedToEnd, ours && !GetParam().relaunching);
  EXPECT_EQ(ours, GetParam().watching);
  EXPECT_EQ(launched, GetParam().watching && !GetParam().clamdRunning);
}

INSTANTIATE_TEST_SUITE_P(Controller, QuitTable,
                         ::testing::Values(QuitCase{"QuitWhileWatching", true, false},
                                           QuitCase{"QuitWhileNotWatching", false, false},
                                           QuitCase{"TerminateWhileWatching", true, true},
                                           QuitCase{"QuitAfterLaunchingClamd", true, false, false},
                                           QuitCase{"TerminateAfterLaunchingClamd", true, true, false},
                                           QuitCase{"RelaunchAfterLaunchingClamd", true, true, false, true}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, QuitFromTheMenuAsksFirstOnlyWhileAScanRuns) {
  // Returns the exit status, or -1 when the call comes back without an exit, as it does when the
  // dialog is shown.
  auto quitFromMenu = [&] {
    try {
      controller->quitFromMenu();
    } catch (const ExitCalled& exit) {
      return exit.status;
    }
    return -1;
  };
  EXPECT_EQ(quitFromMenu(), 0) << "idle: no question";
  EXPECT_TRUE(tp.dialogs.shown.empty());

  // Stands for one running scan: the count alone decides whether the question is asked.
  controller->modifyScannerCountBy(1);
  EXPECT_EQ(quitFromMenu(), -1) << "scanning: the user is asked first";
  ASSERT_EQ(tp.dialogs.shown.size(), 1u);
  EXPECT_EQ(tp.dialogs.shown[0].dialogName, "QuitDialog");
  // Answers the dialog through its callback. An exit here would throw out of the test body and
  // fail it.
  tp.dialogs.shown[0].onButton("keepRunningButton", false, 0);
  EXPECT_TRUE(tp.dialogs.shown[0].closed);

  // The count is still 1, so the question comes again as a second dialog, and the first answer is
  // not remembered.
  EXPECT_EQ(quitFromMenu(), -1);
  ASSERT_EQ(tp.dialogs.shown.size(), 2u);
  int status = -1;
  try {
    tp.dialogs.shown[1].onButton("quitButton", false, 1);
  } catch (const ExitCalled& exit) {
    status = exit.status;
  }
  EXPECT_EQ(status, 0);
  // Takes back the scan added above, so the count ends where it began.
  controller->modifyScannerCountBy(-1);
}

TEST_F(ControllerTest, AbortEndsOnlyTheWorkersOwnScansAndEmptiesTheQueue) {
  std::string file = temp.write("watched/a.txt", "content");
  controller->theDispatcher().addStringToItemList(file);
  controller->theDispatcher().copyItemsToMyItemListFromItemList();
  controller->abortScans();
  EXPECT_EQ(rooms.workers[0]->kills.load(), 1);
  EXPECT_EQ(rooms.workers[1]->kills.load(), 1);
  EXPECT_EQ(controller->theDispatcher().lengthOfBothItemLists(), 0);
  // The file taken off the queue was not scanned, and its one line says so.
  const std::vector<LineFacts> facts = tp.log.facts();
  EXPECT_EQ(std::count_if(facts.begin(), facts.end(),
                          [&](const LineFacts& f) {
                            return f.kind == LineKind::notScanned && f.path == file && f.result == kAbortedByUserWords;
                          }),
            1)
      << joined(tp.log.printed());
}

TEST_F(ControllerTest, ScannerCountFromSeveralThreadsWakesTheWaiterAndReturnsToZero) {
  // A waiter on throbberLock, as the animation loop waits, must see every rise and the fall.
  ConditionLock& lock = controller->throbberLock();
  // Returns false if the count has not reached `wanted` within 10 seconds. The predicate runs with
  // the mutex held, so scannerCount must be callable in that state.
  auto waitForCount = [&](std::int32_t wanted) {
    MutexLock held(lock.mutex);
    return lock.condition.waitUntil(held, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                    [&] { return controller->scannerCount() == wanted; });
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { controller->modifyScannerCountBy(1); });
  // Not fatal on purpose of the joins below: leaving the function with a thread still joinable
  // would call std::terminate.
  EXPECT_TRUE(waitForCount(2));
  for (auto& w : workers) w.join();
  workers.clear();
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { controller->modifyScannerCountBy(-1); });
  // The fall to zero has to wake the waiter too, and not only a rise.
  EXPECT_TRUE(waitForCount(0));
  for (auto& w : workers) w.join();
  workers.clear();

  // Many changes from several threads at once leave the count where it began.
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      // Four threads make 500 pairs each, which is 2000 rises and 2000 falls. A single lost update
      // would leave the final count off zero.
      for (int n = 0; n < 500; ++n) {
        controller->modifyScannerCountBy(1);
        controller->modifyScannerCountBy(-1);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(controller->scannerCount(), 0);
}

}  // namespace
}  // namespace pembrix::test
