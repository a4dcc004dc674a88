// SPDX-License-Identifier: GPL-2.0-or-later
// The status menu as the user meets it: the Throbber on the Qt status item and the Qt
// user-interface thread, on Qt's offscreen platform, with the agent's own texts and images.
#include "platform/linux/QtServices.h"
#include "platform/linux/QtStatusItem.h"
#include "tests/statusmenu/StatusMenuTestSupport.h"

#include "platform/Files.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace pembrix::test {
namespace {

using T = Throbber;

// Processes events until `done` holds, at most `seconds`.
bool pumpUntil(const std::function<bool()>& done, double seconds = 10.0) {
  // The steady clock keeps the limit right even if the system time is changed meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the deadline, so one that has come true counts even when the
  // time is up.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Handles the events of the calling thread, so this must run on the user-interface thread. The
    // 5 ms cap brings the loop back to the condition under a steady flow of events.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

struct Entry {
  std::string title;
  bool enabled;
  // Lets whole menus be compared as vectors, in order.
  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this by its argument's namespace and uses it to print readable entries when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{" << e.title << (e.enabled ? ", on}" : ", off}");
}

// A menu's entries in order; a separator is "-".
std::vector<Entry> entries(const QMenu* menu) {
  std::vector<Entry> out;
  // A missing menu gives the same result as an empty one.
  if (!menu) return out;
  for (const QAction* action : menu->actions()) {
    out.push_back({action->isSeparator() ? "-" : action->text().toStdString(), action->isEnabled()});
  }
  return out;
}

class QtStatusMenuTest : public ::testing::Test {
 protected:
  QtStatusMenuTest() {
    // Set before the throbber and the controller are built, so that a state folder taken from the
    // environment lies in the temporary folder. The 1 overwrites a value that is already there.
    setenv("XDG_STATE_HOME", temp.path().c_str(), 1);
    throbber = std::make_unique<Throbber>(status, platform);
    controller = std::make_unique<PembrixVaktor>(platform, rooms, *throbber);
  }

  // A std::thread that is destroyed while joinable terminates the process, so the loop is ended
  // and joined first. Tests that never called startLoop() skip this.
  ~QtStatusMenuTest() override {
    if (loop.joinable()) {
      sleeper.stop();
      controller->modifyScannerCountBy(1);
      loop.join();
    }
    // Runs what the loop posted last while the status item and the throbber still exist.
    drain();
  }

  // Everything posted so far has run on this (the user-interface) thread.
  void drain() {
    bool ran = false;
    // Posted after everything else, so once it has run the earlier posts have too. It runs on this
    // same thread, inside pumpUntil(), so the flag needs no lock.
    ui.post([&ran] { ran = true; });
    ASSERT_TRUE(pumpUntil([&] { return ran; }));
  }

  // The animation thread, through its set-up, held in its first poll.
  void startLoop() {
    sleeper.holdSleepsOf({T::kIdlePoll});
    loop = std::thread([this] {
      try {
        throbber->mainLoop(controller->menuHost());
      } catch (const LoopStopped&) {}
    });
    ASSERT_TRUE(pumpUntil([&] { return sleeper.heldLength() == T::kIdlePoll; }));
    drain();
  }

  QMenu* folders() {
    QAction* item = status.action(T::kFoldersWatchedMenuItem);
    return item ? item->menu() : nullptr;
  }
  // An absent item reads as disabled, so a false result does not prove that the item exists.
  bool enabled(StatusItem::ItemId id) {
    QAction* item = status.action(id);
    return item && item->isEnabled();
  }

  TempDir temp;
  TestPlatform tp;
  SteppedSleeper sleeper;
  QtUiThread ui;
  QtStatusItem status{tp.log, PEMBRIX_SOURCE_DIR "/resources/images"};
  Platform platform{tp.log,         sleeper,      tp.processes,   ui,         tp.panels,
                    tp.bus,         tp.app,       englishTexts(), tp.prefs,   tp.notifications,
                    tp.workspace,   tp.mounts,    tp.authorizer,  tp.dialogs, tp.scripting,
                    tp.processList, tp.firstStart};
  FakeRoomFactory rooms;
  std::unique_ptr<Throbber> throbber;
  std::unique_ptr<PembrixVaktor> controller;
  std::thread loop;
};

TEST_F(QtStatusMenuTest, MenuItemsTitlesAndEnablingThroughFillingClearingAndBusy) {
  startLoop();
  const std::string home = homeDirectory();
  const std::vector<std::string> added = {home + "/Downloads", "/srv/pembrix-test/shared", home + "/Desktop"};
  throbber->clearMenu();
  throbber->setNumItemsToWatch(3);
  for (const auto& folder : added) {
    throbber->addToMenuWithObjectToWatch(folder, folder);
    throbber->setReady();
  }
  drain();
  EXPECT_EQ(entries(status.menu()), (std::vector<Entry>{{"Start Watching", false},
                                                        {"Stop Watching", true},
                                                        {"Restart Watching", true},
                                                        {"Watched Folders", true},
                                                        {"-", true},
                                                        {"Abort Scans", false},
                                                        {"Virus definitions: age not known yet", false},
                                                        {"Update Virus Definitions", true},
                                                        {"-", true},
                                                        {"Open Scan Log", true},
                                                        {"Open Console Log", true},
                                                        {"Open Update Log", true},
                                                        {"-", true},
                                                        {"Open Pembrix", true},
                                                        {"Quarantine…", true},
                                                        {"Preferences…", true},
                                                        {"-", true},
                                                        {"Quit PembrixVaktor", true}}));
  EXPECT_EQ(entries(folders()),
            (std::vector<Entry>{{"~/Desktop", true}, {"/srv/pembrix-test/shared", true}, {"~/Downloads", true}}));
  EXPECT_EQ(status.trayIcon()->toolTip().toStdString(), "Watching 3 folders");
  EXPECT_EQ(status.stateImage(), "watching");

  // The definitions' age: words in the menu, a line in the tooltip, never a command.
  std::thread([this] { throbber->setDefinitionsAge("Virus definitions: 3 days old"); }).join();
  drain();
  EXPECT_EQ(status.action(T::kDefinitionsAgeMenuItem)->text().toStdString(), "Virus definitions: 3 days old");
  EXPECT_FALSE(enabled(T::kDefinitionsAgeMenuItem));
  EXPECT_EQ(status.trayIcon()->toolTip().toStdString(), "Watching 3 folders\nVirus definitions: 3 days old");
  throbber->setDefinitionsAge("");
  drain();

  // Choosing a folder opens it by its full path.
  folders()->actions().at(0)->trigger();
  EXPECT_EQ(tp.workspace.opened, (std::vector<std::string>{home + "/Desktop"}));

  // The busy state, set from the animation thread as the loop does.
  std::thread([this] { throbber->enableMenuItems(3); }).join();
  drain();
  EXPECT_FALSE(enabled(T::kStartMenuItem));
  EXPECT_FALSE(enabled(T::kStopMenuItem));
  EXPECT_FALSE(enabled(T::kRestartMenuItem));
  EXPECT_TRUE(enabled(T::kAbortMenuItem));
  EXPECT_TRUE(enabled(T::kAbortConfirmMenuItem));
  EXPECT_FALSE(enabled(T::kUpdateDefsMenuItem));
  EXPECT_TRUE(enabled(T::kQuitMenuItem)) << "quit stays in every state";
  EXPECT_TRUE(enabled(T::kOpenScanLogMenuItem));
  EXPECT_EQ(entries(status.action(T::kAbortMenuItem)->menu()), (std::vector<Entry>{{"Abort All Running Scans", true}}));

  std::thread([this] { throbber->enableMenuItems(2); }).join();
  throbber->clearMenu();
  drain();
  EXPECT_TRUE(entries(folders()).empty());
  EXPECT_FALSE(enabled(T::kFoldersWatchedMenuItem));
  EXPECT_TRUE(enabled(T::kStartMenuItem));
  EXPECT_FALSE(enabled(T::kStopMenuItem));
  EXPECT_FALSE(enabled(T::kRestartMenuItem));
  EXPECT_TRUE(enabled(T::kUpdateDefsMenuItem));
  EXPECT_TRUE(enabled(T::kQuitMenuItem));
  EXPECT_EQ(status.trayIcon()->toolTip().toStdString(), "Not watching");
  EXPECT_EQ(status.stateImage(), "default");
}

TEST_F(QtStatusMenuTest, ShowDockIconDecidesTheQuitItemAndTheTrayIcon) {
  struct Case {
    const char* value;
    bool quitInMenu;
    bool trayVisible;
  };
  for (const Case& c :
       {Case{"TRUE", false, false}, Case{"tRuE", false, false}, Case{"Both", true, true}, Case{"false", true, true}}) {
    SCOPED_TRACE(c.value);
    TestPlatform local;
    local.prefs.agent["ShowDockIcon"] = c.value;
    SteppedSleeper localSleeper;
    QtStatusItem item{local.log, PEMBRIX_SOURCE_DIR "/resources/images"};
    Platform p{local.log,        localSleeper,        local.processes, ui,
               local.panels,     local.bus,           local.app,       englishTexts(),
               local.prefs,      local.notifications, local.workspace, local.mounts,
               local.authorizer, local.dialogs,       local.scripting, local.processList,
               local.firstStart};
    FakeRoomFactory localRooms;
    Throbber menu(item, p);
    PembrixVaktor agent(p, localRooms, menu);
    localSleeper.holdSleepsOf({T::kIdlePoll});
    std::thread animation([&] {
      try {
        menu.mainLoop(agent.menuHost());
      } catch (const LoopStopped&) {}
    });
    ASSERT_TRUE(pumpUntil([&] { return localSleeper.heldLength() == T::kIdlePoll; }));
    drain();
    bool hasQuit = false;
    for (const Entry& e : entries(item.menu())) hasQuit = hasQuit || e.title == "Quit PembrixVaktor";
    EXPECT_EQ(hasQuit, c.quitInMenu);
    EXPECT_EQ(item.action(T::kQuitMenuItem) != nullptr, c.quitInMenu);
    EXPECT_EQ(item.trayIcon()->isVisible(), c.trayVisible);
    localSleeper.stop();
    agent.modifyScannerCountBy(1);
    animation.join();
    drain();
  }
}

TEST_F(QtStatusMenuTest, TheAltImageShowsWhileTheMenuIsOpenAndTheDockWindowFollowsTheState) {
  startLoop();
  throbber->clearMenu();
  throbber->setNumItemsToWatch(1);
  throbber->addToMenuWithObjectToWatch("/srv/pembrix-test", "/srv/pembrix-test");
  throbber->setReady();
  drain();
  EXPECT_EQ(status.displayedImage(), "watching");
  status.menu()->popup(QPoint(10, 10));
  ASSERT_TRUE(pumpUntil([&] { return status.menu()->isVisible(); }));
  EXPECT_EQ(status.displayedImage(), "alt");
  status.menu()->hide();
  ASSERT_TRUE(pumpUntil([&] { return !status.menu()->isVisible(); }));
  EXPECT_EQ(status.displayedImage(), "watching");

  // The Dock icon: a window with the state's dock_ picture, whose clicks open the status menu.
  EXPECT_EQ(tp.app.dockIconRequests, 0);
  ASSERT_EQ(status.showDockWindow(), 0);
  DockWindow* dock = status.dockWindow();
  ASSERT_NE(dock, nullptr);
  EXPECT_TRUE(dock->isVisible());
  EXPECT_FALSE(dock->windowIcon().isNull());
  EXPECT_EQ(dock->toolTip().toStdString(), "Watching 1 folder");
  auto* picture = dock->findChild<QLabel*>("dockPicture");
  ASSERT_NE(picture, nullptr);
  qint64 watchingPicture = picture->pixmap().cacheKey();
  std::thread([this] { throbber->setMenuAndDockTile("scanning3"); }).join();
  drain();
  EXPECT_NE(picture->pixmap().cacheKey(), watchingPicture);

  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), dock->mapToGlobal(QPointF(5, 5)), Qt::RightButton,
                    Qt::RightButton, Qt::NoModifier);
  QApplication::sendEvent(dock, &press);
  ASSERT_TRUE(pumpUntil([&] { return status.menu()->isVisible(); }));
  EXPECT_EQ(status.displayedImage(), "alt");
  status.menu()->hide();

  // Closing it only sends it to the taskbar.
  dock->close();
  ASSERT_TRUE(pumpUntil([&] { return dock->isMinimized(); }));
  EXPECT_TRUE(dock->isVisible());
}

TEST_F(QtStatusMenuTest, EveryStateImageAndItsDockTwinLoads) {
  QtStatusItem item{tp.log, PEMBRIX_SOURCE_DIR "/resources/images"};
  EXPECT_TRUE(item.loadImages({"default", "alt", "watching", "scanning1", "scanning2", "scanning3", "scanning4",
                               "scanning5", "scanning6", "scanning7", "scanning8"}));
  EXPECT_FALSE(tp.log.contains("Cannot load the image"));
  EXPECT_FALSE(item.loadImages({"no-such-image"}));
  EXPECT_TRUE(tp.log.contains("Cannot load the image " PEMBRIX_SOURCE_DIR "/resources/images/no-such-image.svg"));
}

}  // namespace
}  // namespace pembrix::test

int main(int argc, char** argv) {
  // Must precede the QApplication, which picks its platform when it is constructed.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Has to exist before a fixture creates its first widget, and outlives all tests.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
