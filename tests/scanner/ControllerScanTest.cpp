// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's own road: the controller reads its preferences, finds the private clamd and hands
// its parameters to real workers; a ready path is scanned and reported, and a clamd that dies
// is started again by the controller.
#include "controller/PembrixVaktor.h"
#include "platform/Files.h"
#include "queue/Dispatcher.h"
#include "scanner/PatientScanner.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/FakeRooms.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <csignal>

namespace pembrix::test {
namespace {

class RealWorkers final : public RoomFactory {
 public:
  std::unique_ptr<ScanWorker> makeScanWorker(ScanHost& host) override {
    auto worker = std::make_unique<PatientScanner>(host);
    workers.push_back(worker.get());
    return worker;
  }
  std::unique_ptr<Watcher> makeWatcher() override {
    auto made = std::make_unique<FakeWatcher>();
    watcher = made.get();
    return made;
  }
  std::vector<PatientScanner*> workers;
  FakeWatcher* watcher = nullptr;
};

class ControllerScan : public ::testing::Test {
 protected:
  ControllerScan() : clamd(temp.path()) {
    env.set("TMPDIR", temp.path());
    env.set("XDG_DATA_HOME", temp.path() + "/data");
    tp.prefs.companion = {
        {"PathToClamav", clamd.folder()},
        {"VaktorFolderArray", PrefValue::array({{{"pathName", temp.path() + "/watched"}, {"WatchSubdirs", true}}})}};
    // The controller finds the private daemon among the machine's processes by its configuration.
    tp.processList.listTheMachine();
    // The design's one-second pauses take no time here.
    tp.sleeper.returnAtOnce();
    controller = std::make_unique<PembrixVaktor>(platform, rooms, menu);
  }

  // The controller takes the daemon only when it trusts the road to its socket.
  void SetUp() override { PEMBRIX_NEEDS_SEEN_OWNERS(clamd.socket(), "clamd socket"); }

  ~ControllerScan() override {
    // The watcher's detached thread calls into its object: it must have done so before the
    // controller destroys it.
    if (watcherStarted) waitFor([&] { return rooms.watcher->loops.load() > 0; }, 20);
    controller.reset();
    // The controller starts clamd as a daemon of its own; its PID file names it.
    if (restartedDaemon > 0) {
      kill(restartedDaemon, SIGTERM);
      waitFor([&] { return !fileExists("/proc/" + std::to_string(restartedDaemon)); }, 60);
    }
  }

  // The ready path through the queue and one worker.
  void scanThroughTheQueue(const std::vector<std::string>& paths) {
    for (const auto& path : paths) controller->theDispatcher().addStringToItemList(path);
    controller->theDispatcher().runOneCycle();
    ASSERT_EQ(controller->theDispatcher().scannableCount(), static_cast<int>(paths.size()));
    rooms.workers[0]->getItemsToScanAndScan();
  }

  ScopedEnvironment env;
  TempDir temp;
  PrivateClamd clamd;
  TestPlatform tp;
  Platform platform{
      tp.log,       tp.sleeper,     realProcessLauncher(), tp.ui,        tp.panels, tp.bus,        tp.app,
      tp.strings,   tp.prefs,       tp.notifications,      tp.workspace, tp.mounts, tp.authorizer, tp.dialogs,
      tp.scripting, tp.processList, tp.firstStart};
  FakeStatusMenu menu;
  RealWorkers rooms;
  std::unique_ptr<PembrixVaktor> controller;
  int restartedDaemon = 0;
  bool watcherStarted = false;
};

TEST_F(ControllerScan, AReadyFileIsScannedByClamdAndItsInfectionReported) {
  ASSERT_TRUE(controller->readPrefs()) << ::testing::PrintToString(tp.log.lines());
  controller->startWatcher();
  watcherStarted = true;
  std::string infected = writeTestFile(temp.path() + "/watched/a.txt", true);
  std::string clean = writeTestFile(temp.path() + "/watched/b.txt", false);
  scanThroughTheQueue({infected, clean});

  std::string foundLine = infected + ": " + kSignatureName + " FOUND";
  auto lines = scanLogLines(tp.log);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{foundLine, clean + ": OK"}));
  ASSERT_EQ(tp.dialogs.shown.size(), 1u);
  EXPECT_EQ(tp.dialogs.shown[0].dialogName, "WarningDialog");
  EXPECT_EQ(tp.dialogs.shown[0].message, foundLine);
  ASSERT_EQ(tp.notifications.posted().size(), 1u);
  EXPECT_EQ(tp.notifications.posted()[0].description, infectionBody(infected, kSignatureName));
  EXPECT_EQ(controller->scannerCount(), 0);
  // The list file lived in the agent's working folder.
  EXPECT_EQ(rooms.workers[0]->batchSettings()->workingFolder, controller->theTempDirToWatch());
  EXPECT_FALSE(fileExists(controller->theTempDirToWatch() + "/PembrixVaktorScanList_firstPatientScanner.txt"));
}

TEST_F(ControllerScan, AClamdThatDiedIsStartedAgainByTheControllerAndTheBatchScanned) {
  ASSERT_TRUE(controller->readPrefs());
  controller->startWatcher();
  watcherStarted = true;
  clamd.kill9();
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) files.push_back(writeTestFile(temp.path() + "/watched/f" + std::to_string(i), i == 3));
  scanThroughTheQueue(files);

  auto lines = scanLogLines(tp.log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "clamd appears to have died - attempting restart..."), 1);
  for (const auto& file : files) {
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), file + ": OK") != lines.end() ||
                std::find(lines.begin(), lines.end(), file + ": " + kSignatureName + " FOUND") != lines.end())
        << file;
  }
  EXPECT_TRUE(clamd.ping());
  if (auto pid = readFile(clamd.folder() + "/run/clamd.pid")) restartedDaemon = std::atoi(pid->c_str());
  EXPECT_GT(restartedDaemon, 0);
}

}  // namespace
}  // namespace pembrix::test
