// SPDX-License-Identifier: GPL-2.0-or-later
// The status menu: its enabling by state code, the folder list, the log and folder actions and
// the scripted restart, over a fake status item on a user-interface thread of its own.
#include "tests/statusmenu/StatusMenuTestSupport.h"

#include "platform/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace pembrix::test {
namespace {

using T = Throbber;
using ItemId = StatusItem::ItemId;

// off and on are what a state code writes to an item. keep means the code leaves the item as it
// was, so the expected value then depends on the code set before it.
enum Want { off, on, keep };

// One item's behaviour under the state codes. The name only labels failure messages.
struct Row {
  ItemId item;
  const char* name;
  // Indexed by the state code itself, so only 0 to 3 may be used; apply() returns before it
  // indexes with -1 or 4.
  Want byCode[4];
};

// The enabling table, by state code 0 (preparing), 1 (stopped), 2 (watching), 3 (busy).
const Row kTable[] = {
    {T::kStartMenuItem, "start", {off, on, off, off}},
    {T::kStopMenuItem, "stop", {off, off, on, off}},
    {T::kRestartMenuItem, "restart", {off, off, on, off}},
    {T::kAbortMenuItem, "abort", {off, keep, off, on}},
    {T::kAbortConfirmMenuItem, "abortConfirm", {off, keep, off, on}},
    {T::kUpdateDefsMenuItem, "updateDefs", {off, keep, on, off}},
    {T::kFoldersWatchedMenuItem, "foldersWatched", {off, keep, keep, keep}},
    {T::kOpenScanLogMenuItem, "openScanLog", {keep, keep, keep, keep}},
    {T::kOpenVaktorConsoleLogMenuItem, "openConsoleLog", {keep, keep, keep, keep}},
};
// Quit stays enabled in every state (while a scan runs it asks for confirmation).
const Row kQuitRow = {T::kQuitMenuItem, "quit", {on, on, on, on}};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Must be called before the action that could launch something, as it only changes what later
// process creations get.
void failLaunches(MenuHarness& h) {
  // Each creation gets a child of its own, since the unique_ptr hands over ownership.
  h.tp.processes.onCreate = [] { return std::make_unique<ScriptedChild>("", 1, false); };
}

// Keeps a model of the expected enabling beside the real menu and compares both after each call.
// For each preference value it walks 4 earlier codes times 6 codes, that is 24 pairs, on one
// harness.
TEST(EnablingTable, EveryCodeSetsEveryItemFromEveryEarlierState) {
  // nullopt leaves the key out altogether. Only "true", in whatever case, takes quit out of the
  // menu; "no" and "both" leave it there, as an absent key does.
  const std::optional<std::string> dockPrefs[] = {std::nullopt, "no", "both", "BoTh", "true", "TRUE"};
  for (const auto& dock : dockPrefs) {
    SCOPED_TRACE("ShowDockIcon " + dock.value_or("(absent)"));
    MenuHarness h;
    // Set before startLoop(), because the menu's set-up happens in there and decides about the
    // quit item.
    if (dock) h.tp.prefs.agent["ShowDockIcon"] = *dock;
    h.startLoop();
    const std::string pref = lower(dock.value_or(""));
    const bool quitInMenu = pref != "true";

    // As set up: everything enabled but the abort item and its confirmation.
    std::map<ItemId, bool> expected;
    for (const Row& row : kTable) expected[row.item] = true;
    expected[T::kAbortMenuItem] = expected[T::kAbortConfirmMenuItem] = false;
    bool quitExpected = true;

    // Sends the code to the real menu and to the model. Codes -1 and 4 reach the menu but leave
    // the model alone, so the following check proves that they change nothing.
    auto apply = [&](int code) {
      h.throbber->enableMenuItems(code);
      if (code < 0 || code > 3) return;
      for (const Row& row : kTable) {
        // updateDefs shows why history matters: after code 2 it is on and code 1 keeps it on,
        // while after code 3 it is off and the same code 1 keeps it off.
        if (row.byCode[code] != keep) expected[row.item] = row.byCode[code] == on;
      }
      // Quit is modelled apart from kTable because its item can be absent, and its enabling can
      // only be compared while it exists.
      if (kQuitRow.byCode[code] != keep) quitExpected = kQuitRow.byCode[code] == on;
    };
    auto check = [&](const std::string& after) {
      // The menu is changed on the user-interface thread, so the posted changes must have run
      // before this thread reads the items.
      h.ui.drain();
      for (const Row& row : kTable) {
        EXPECT_EQ(h.status.isEnabled(row.item), expected[row.item]) << row.name << " after " << after;
      }
      ASSERT_EQ(h.status.has(T::kQuitMenuItem), quitInMenu);
      if (quitInMenu) EXPECT_EQ(h.status.isEnabled(T::kQuitMenuItem), quitExpected) << "quit after " << after;
    };

    check("set-up");
    EXPECT_EQ(h.status.trayVisible(), std::optional<bool>(pref != "true"));
    // The menu is not reset between pairs. The model carries over in the same way, so each pair
    // also starts from what the previous one left.
    for (int earlier : {0, 1, 2, 3}) {
      for (int code : {0, 1, 2, 3, -1, 4}) {
        apply(earlier);
        check("code " + std::to_string(earlier));
        apply(code);
        check("codes " + std::to_string(earlier) + ", " + std::to_string(code));
      }
    }
    EXPECT_EQ(h.status.offThreadCalls(), 0);
  }
}

TEST(FolderList, ListsFoldersNewestFirstWithTildeAndWaitsForEveryRegistration) {
  MenuHarness h;
  const std::string home = homeDirectory();
  const std::string a = home + "/A", b = "/srv/pembrix-test/B", c = home + "/C/sub";
  h.throbber->clearMenu();
  h.throbber->setNumItemsToWatch(3);
  for (const auto& folder : {a, b, c}) {
    h.throbber->addToMenuWithObjectToWatch(folder, folder);
    h.ui.drain();
    // Preparing: only quit and the logs are enabled, the start item says to wait.
    EXPECT_EQ(h.status.title(T::kStartMenuItem), "Please wait…");
    EXPECT_FALSE(h.status.isEnabled(T::kStartMenuItem));
    EXPECT_FALSE(h.status.isEnabled(T::kStopMenuItem));
    EXPECT_TRUE(h.status.isEnabled(T::kFoldersWatchedMenuItem));
    EXPECT_TRUE(h.status.isEnabled(T::kQuitMenuItem));
    EXPECT_FALSE(h.throbber->isCurrentlyWatching());
    h.throbber->setReady();
  }
  h.ui.drain();
  EXPECT_EQ(h.status.titles(T::kFoldersWatchedMenuItem), (std::vector<std::string>{"~/C/sub", b, "~/A"}));
  EXPECT_TRUE(h.throbber->isCurrentlyWatching());
  EXPECT_EQ(h.status.title(T::kStartMenuItem), "Start Watching");
  EXPECT_TRUE(h.status.isEnabled(T::kStopMenuItem));
  EXPECT_TRUE(h.status.isEnabled(T::kRestartMenuItem));
  EXPECT_EQ(h.status.image(), "watching");
  EXPECT_EQ(h.status.toolTip(), "Watching 3 folders");

  // A catch-up walk shows in the tooltip while it runs, then the watching state again.
  h.throbber->setCheckingFolders(true, 0);
  h.ui.drain();
  EXPECT_EQ(h.status.toolTip(), "Checking watched folders…");
  h.throbber->setCheckingFolders(true, 500);
  h.ui.drain();
  EXPECT_EQ(h.status.toolTip(), "Checking watched folders… 500 files to scan");
  h.throbber->setCheckingFolders(false, 700);
  h.ui.drain();
  EXPECT_EQ(h.status.toolTip(), "Watching 3 folders");

  // A scan on request likewise, with the file it is at, until the last request ends.
  h.throbber->setOnDemand(true, 2, 120);
  h.ui.drain();
  EXPECT_EQ(h.status.toolTip(), "Scanning 3 of 120 files on request");
  h.throbber->setOnDemand(false, 0, 0);
  h.ui.drain();
  EXPECT_EQ(h.status.toolTip(), "Watching 3 folders");

  // A folder item opens its folder under the full path.
  h.choose(h.status.children(T::kFoldersWatchedMenuItem).front());
  EXPECT_EQ(h.tp.workspace.opened, (std::vector<std::string>{c}));

  h.throbber->clearMenu();
  h.ui.drain();
  EXPECT_TRUE(h.status.children(T::kFoldersWatchedMenuItem).empty());
  EXPECT_FALSE(h.status.isEnabled(T::kFoldersWatchedMenuItem));
  EXPECT_TRUE(h.status.isEnabled(T::kStartMenuItem));
  EXPECT_FALSE(h.status.isEnabled(T::kStopMenuItem));
  EXPECT_FALSE(h.throbber->isCurrentlyWatching());
  EXPECT_EQ(h.status.image(), "default");
  EXPECT_EQ(h.status.toolTip(), "Not watching");

  // Filled again, the list starts afresh and the count of registrations too.
  h.fill({a});
  h.ui.drain();
  EXPECT_EQ(h.status.titles(T::kFoldersWatchedMenuItem), (std::vector<std::string>{"~/A"}));
  EXPECT_EQ(h.status.toolTip(), "Watching 1 folder");
  EXPECT_EQ(h.status.offThreadCalls(), 0);
}

// Separates the visible list from the watching state: a folder without an item still counts as a
// registration, while no folders at all never lead to watching.
TEST(FolderList, AVolumesFolderGetsNoItemButIsWatchedAndAnEmptyListStaysStopped) {
  for (const auto& volumes : volumesFolders()) {
    SCOPED_TRACE(volumes);
    MenuHarness h;
    h.fill({volumes});
    h.ui.drain();
    EXPECT_TRUE(h.status.children(T::kFoldersWatchedMenuItem).empty());
    // The submenu is empty here but its item stays enabled, unlike after clearMenu().
    EXPECT_TRUE(h.status.isEnabled(T::kFoldersWatchedMenuItem));
    EXPECT_TRUE(h.throbber->isCurrentlyWatching());
    EXPECT_TRUE(h.status.isEnabled(T::kStopMenuItem));
    EXPECT_EQ(h.status.image(), "watching");
  }
  MenuHarness h;
  // With zero folders there is no registration to wait for, and the menu must end up stopped
  // rather than preparing or watching.
  h.fill({});
  h.ui.drain();
  EXPECT_FALSE(h.throbber->isCurrentlyWatching());
  EXPECT_TRUE(h.status.isEnabled(T::kStartMenuItem));
  EXPECT_FALSE(h.status.isEnabled(T::kStopMenuItem));
  EXPECT_FALSE(h.status.isEnabled(T::kRestartMenuItem));
  EXPECT_EQ(h.status.image(), "default");
}

TEST(NotWatchingReason, ShowsUnderTheTipWhileStoppedAndGoesOnceWatchingStarts) {
  MenuHarness h;
  h.fill({"/w"});
  // Given while watching, so it must not reach the tooltip.
  h.throbber->setNotWatchingReason("later, while watching");
  h.ui.drain();
  EXPECT_EQ(h.status.toolTip(), "Watching 1 folder") << "a reason changes nothing while watching";
  h.throbber->clearMenu();
  h.throbber->setNotWatchingReason("The event logger lacks its rights.");
  h.ui.drain();
  EXPECT_EQ(h.status.toolTip(), "Not watching\nThe event logger lacks its rights.");
  EXPECT_TRUE(h.status.isEnabled(T::kStartMenuItem)) << "Start Watching asks for the repair again";
  // Clearing a menu that is already stopped must not wipe the reason; only a start of watching
  // does.
  h.throbber->clearMenu();
  h.ui.drain();
  EXPECT_EQ(h.status.toolTip(), "Not watching\nThe event logger lacks its rights.") << "kept while stopped";
  // Watching starts and ends again with no drain between, so the reason must be dropped by the
  // start itself and not return with the stop.
  h.fill({"/w"});
  h.throbber->clearMenu();
  h.ui.drain();
  EXPECT_EQ(h.status.toolTip(), "Not watching") << "watching again forgets it";
}

// Each case sets both texts, in one order or the other, and expects the same line order in the
// tooltip.
TEST(ToolTip, ComposesTheStateThenWhyNotWatchingThenThePreferenceWarningWhateverTheOrderSet) {
  struct Case {
    const char* name;
    bool watching;
    bool warningFirst;  // the warning arrives before the reason
    std::string tip;
  };
  const std::string reason = "The event logger lacks its rights.";
  const std::string warning = "Preferences cannot be used.";
  const Case cases[] = {
      {"stopped, reason then warning", false, false, "Not watching\n" + reason + "\n" + warning},
      {"stopped, warning then reason", false, true, "Not watching\n" + reason + "\n" + warning},
      {"watching: no reason shown", true, false, "Watching 1 folder\n" + warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MenuHarness h;
    if (c.watching) h.fill({"/w"});
    if (c.warningFirst) h.throbber->setPreferenceWarning(warning);
    // Set in the watching case too, to show that the reason is left out there while the warning is
    // not.
    h.throbber->setNotWatchingReason(reason);
    if (!c.warningFirst) h.throbber->setPreferenceWarning(warning);
    h.ui.drain();
    EXPECT_EQ(h.status.toolTip(), c.tip);
    // An empty warning removes its line together with the line break before it.
    h.throbber->setPreferenceWarning("");
    h.ui.drain();
    EXPECT_EQ(h.status.toolTip(), c.watching ? "Watching 1 folder" : "Not watching\n" + reason)
        << "the warning goes, the rest stays";
  }
}

TEST(OpenLog, OpensEachLogOrBeepsForAMissingUpdateLog) {
  enum UpdateLog { unset, missing, present };
  struct Case {
    const char* name;
    ItemId item;
    UpdateLog updateLog;
    bool openSucceeds;
    std::string opened;  // under the log folder, or "update" for the update log
    int beeps;
  };
  const Case cases[] = {
      {"scan log", T::kOpenScanLogMenuItem, unset, true, "/pembrix-scan.log", 0},
      {"scan log, not openable", T::kOpenScanLogMenuItem, unset, false, "/pembrix-scan.log", 0},
      {"console log", T::kOpenVaktorConsoleLogMenuItem, unset, true, "/PembrixVaktorConsole.log", 0},
      {"console log, not openable", T::kOpenVaktorConsoleLogMenuItem, unset, false, "/PembrixVaktorConsole.log", 0},
      {"update log not configured", T::kOpenUpdateLogMenuItem, unset, true, "", 1},
      {"update log missing", T::kOpenUpdateLogMenuItem, missing, true, "", 1},
      {"update log not openable", T::kOpenUpdateLogMenuItem, present, false, "update", 1},
      {"update log", T::kOpenUpdateLogMenuItem, present, true, "update", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MenuHarness h;
    failLaunches(h);
    std::string updateLog = h.temp.path() + "/freshclam update.log";
    if (c.updateLog == present) h.temp.write("freshclam update.log", "updated\n");
    if (c.updateLog != unset) h.tp.prefs.agent["PathToUpdateLog"] = updateLog;
    h.startLoop();
    (void)h.controller->readPrefs();
    h.tp.workspace.openResult = c.openSucceeds;
    h.choose(c.item);
    std::vector<std::string> expected;
    if (c.opened == "update") {
      expected.push_back(updateLog);
    } else if (!c.opened.empty()) {
      expected.push_back(logFolder() + c.opened);
    }
    EXPECT_EQ(h.tp.workspace.opened, expected);
    EXPECT_EQ(h.tp.app.beeps, c.beeps);
  }
}

TEST(MenuActions, CommandItemsCallTheController) {
  MenuHarness h;
  failLaunches(h);
  // Before the animation thread has started there is no controller to call: a beep.
  h.choose(T::kOpenAppMenuItem);
  EXPECT_EQ(h.tp.app.beeps, 1);
  EXPECT_TRUE(h.tp.workspace.launched.empty());

  h.startLoop();
  h.choose(T::kOpenAppMenuItem);
  EXPECT_EQ(h.tp.workspace.launched, (std::vector<std::string>{"org.pembrix.Pembrix"}));

  // Set-up leaves the abort confirmation disabled; code 3 enables it.
  h.throbber->enableMenuItems(3);
  h.choose(T::kAbortConfirmMenuItem);
  // Fatal on failure, because the next lines index both workers.
  ASSERT_EQ(h.rooms.workers.size(), 2u);
  EXPECT_EQ(h.rooms.workers[0]->kills.load(), 1);
  EXPECT_EQ(h.rooms.workers[1]->kills.load(), 1);

  h.throbber->enableMenuItems(2);
  h.choose(T::kRestartMenuItem);
  EXPECT_EQ(h.tp.log.count("restartWatcher"), 1);
  // The restart's preference reading found no engine: the menu is left preparing.
  h.ui.drain();
  EXPECT_FALSE(h.status.isEnabled(T::kRestartMenuItem));

  // Needed again because the restart left the menu preparing, where the stop item is off.
  h.throbber->enableMenuItems(2);
  // Counted from here, as the restart above may already have stopped the watcher.
  int stops = h.rooms.watcher->stops.load();
  h.choose(T::kStopMenuItem);
  EXPECT_EQ(h.rooms.watcher->stops.load(), stops + 1);
  h.ui.drain();
  EXPECT_TRUE(h.status.isEnabled(T::kStartMenuItem));
  EXPECT_EQ(h.status.offThreadCalls(), 0);
}

TEST(ScriptedRestart, RunsOnlyWhileTheRestartItemIsEnabled) {
  struct Case {
    int stateCode;
    int restarts;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 0}}) {
    SCOPED_TRACE("state code " + std::to_string(c.stateCode));
    MenuHarness h;
    failLaunches(h);
    h.startLoop();
    h.throbber->enableMenuItems(c.stateCode);
    const std::string answer = h.controller->restartWatchingViaAS();
    if (c.restarts) {
      EXPECT_EQ(answer, "Restart Requested");
    } else {
      EXPECT_EQ(answer.rfind("Not restarted: ", 0), 0u) << answer;
    }
    EXPECT_EQ(h.tp.log.count("restartWatcher"), c.restarts);
  }
}

TEST(SetUp, LoadsEveryStateImageAndShowsTheRestingOneWithTheAltWhileOpen) {
  MenuHarness h;
  h.startLoop();
  h.ui.drain();
  EXPECT_EQ(h.status.loaded(),
            (std::vector<std::string>{"default", "alt", "watching", "scanning1", "scanning2", "scanning3", "scanning4",
                                      "scanning5", "scanning6", "scanning7", "scanning8"}));
  EXPECT_EQ(h.status.image(), "default");
  EXPECT_EQ(h.status.alternateImage(), "alt");
  EXPECT_EQ(h.status.toolTip(), "Not watching");
  EXPECT_EQ(h.status.trayVisible(), std::optional<bool>(true));
  EXPECT_EQ(h.status.titles(StatusItem::kMainMenu),
            (std::vector<std::string>{"Start Watching", "Stop Watching", "Restart Watching", "Watched Folders", "-",
                                      "Abort Scans", "Virus definitions: age not known yet", "Update Virus Definitions",
                                      "-", "Open Scan Log", "Open Console Log", "Open Update Log", "-", "Open Pembrix",
                                      "Quarantine…", "Preferences…", "-", "Quit PembrixVaktor"}));
  EXPECT_EQ(h.status.titles(T::kAbortMenuItem), (std::vector<std::string>{"Abort All Running Scans"}));
}

TEST(DefinitionsAge, ShowsInTheMenuAndUnderTheTooltipsActivityAndIsNeverAnAction) {
  MenuHarness h;
  h.startLoop();
  h.fill({"/home/ann/Downloads"});
  for (int code : {0, 1, 2, 3}) {
    h.throbber->enableMenuItems(code);
    h.throbber->setDefinitionsAge("Virus definitions: 3 days old");
    h.ui.drain();
    EXPECT_EQ(h.status.title(T::kDefinitionsAgeMenuItem), "Virus definitions: 3 days old") << code;
    EXPECT_FALSE(h.status.isEnabled(T::kDefinitionsAgeMenuItem)) << code;
  }
  h.throbber->enableMenuItems(2);
  h.ui.drain();
  EXPECT_EQ(h.status.toolTip(), "Watching 1 folder\nVirus definitions: 3 days old");
  // No answer: the line goes, the item says so.
  h.throbber->setDefinitionsAge("");
  h.ui.drain();
  EXPECT_EQ(h.status.toolTip(), "Watching 1 folder");
  EXPECT_EQ(h.status.title(T::kDefinitionsAgeMenuItem), "Virus definitions: age not known yet");
}

// Had the preference been read before the companion's domain was added, quit would be in the menu
// and the tray icon visible.
TEST(SetUp, ReadsShowDockIconAfterTheLaunchHasAddedTheCompanionSuite) {
  MenuHarness h;
  // Only in the companion's domain, which the first reading of the preferences adds.
  h.tp.prefs.companion["ShowDockIcon"] = "True";
  failLaunches(h);
  // As the launch does on the user-interface thread: the animation thread first, then the
  // start of watching with its first reading of the preferences.
  h.onUi([&] {
    h.startLoop(false);
    (void)h.controller->readPrefs();
  });
  // Waits on the test thread, after onUi() has returned, so that the user-interface thread is free
  // for the set-up's work.
  ASSERT_TRUE(h.sleeper.waitUntilHeld());
  h.ui.drain();
  EXPECT_FALSE(h.status.has(T::kQuitMenuItem));
  EXPECT_EQ(h.status.trayVisible(), std::optional<bool>(false));
}

}  // namespace
}  // namespace pembrix::test
