// SPDX-License-Identifier: GPL-2.0-or-later
// The controller's watch list, its snapshot for the filter, and new volumes, over fakes of the
// rooms and the platform. A reachable "clamd" is a socket that answers PONG.
#include "controller/PembrixVaktor.h"
#include "watcher/CatchUp.h"
#include "platform/Files.h"
#include "platform/Mounts.h"
#include "queue/Dispatcher.h"
#include "watcher/EventFilter.h"
#include "tests/support/ControllerFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace pembrix::test {
namespace {

// The tests look these lines up with count(), which matches a whole log line, so the text has to
// equal the controller's wording to the last character.
const char* kWatchingVolume =
    "One of the volumes we're supposed to be watching has just appeared, so don't scan it for the "
    "time being, just wait for new additions.";

// Used both ways: counted once where a volume should be scanned, and counted zero times where it
// should not.
std::string scanningVolume(const std::string& point) {
  return "The volume " + point +
         " was just mounted and we're not supposed to be monitoring it for new content, so just scan it immediately.";
}

class WatchListTest : public ControllerFixture {
 protected:
  // Changes the stored preference and nothing else. The controller's lists, the menu and the
  // snapshot follow at the next startWatcher().
  void folders(PrefValue array) { tp.prefs.companion["VaktorFolderArray"] = std::move(array); }

  // The fake watcher's loop counts itself last: once counted, its thread is done with it.
  void startWatching() {
    // A start while already watching refills the lists without a new thread, so there is no loop
    // to wait for then. Both values are read before the start, because a fast loop could otherwise
    // be counted before the comparison value is taken.
    bool threadStarts = !rooms.watcher->isWatching();
    int loops = rooms.watcher->loops.load();
    controller->startWatcher();
    if (threadStarts) {
      ASSERT_TRUE(waitFor([&] { return rooms.watcher->loops.load() > loops; })) << "the watcher did not start";
    }
    ASSERT_TRUE(rooms.watcher->isWatching());
  }

  // The menu's folder calls, in order.
  std::vector<std::string> menuCalls() {
    std::vector<std::string> calls;
    for (const auto& call : menu.calls.calls()) {
      // rfind with position 0 is a prefix test, so calls that carry an argument, such as
      // "setNumItemsToWatch 5", match as well.
      if (call == "clearMenu" || call == "setReady" || call.rfind("setNumItemsToWatch", 0) == 0 ||
          call.rfind("addToMenu", 0) == 0) {
        calls.push_back(call);
      }
    }
    return calls;
  }
};

TEST_F(WatchListTest, PopulateMenuFillsTheListTheFlagsTheMenuAndTheSnapshot) {
  const std::string home = temp.path() + "/home";
  folders(PrefValue::array({
      {{"pathName", "~/Documents"}, {"WatchSubdirs", true}},
      {{"pathName", "/data/twice"}, {"WatchSubdirs", true}},
      {{"pathName", "/data/twice"}, {"WatchSubdirs", false}},
      {{"pathName", "/does/not/exist"}},
      {{"WatchSubdirs", true}},  // no "pathName": skipped, not announced
      "not an entry",
      {{"pathName", "/data/yes-string"}, {"WatchSubdirs", "YES"}},
  }));
  tp.prefs.companion["QuarantineFolder"] = "~/Quarantine";
  startWatching();

  const std::vector<std::string> expected{home + "/Documents", "/data/twice", "/data/twice", "/does/not/exist",
                                          "/data/yes-string"};
  EXPECT_EQ(controller->getWatchedFolderList(), expected);
  EXPECT_EQ(controller->getCheckSubDirs(), (std::map<std::string, bool>{{home + "/Documents", true},
                                                                        {"/data/twice", false},
                                                                        {"/does/not/exist", false},
                                                                        {"/data/yes-string", true}}));
  std::vector<std::string> calls{"clearMenu", "setNumItemsToWatch 5"};
  for (const auto& path : expected) {
    calls.push_back("addToMenu " + path);
    calls.push_back("setReady");
  }
  EXPECT_EQ(menuCalls(), calls);
  EXPECT_GE(tp.prefs.synchronizations, 1);

  auto snapshot = controller->getWatchList();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->watchedFolderList, expected);
  EXPECT_EQ(snapshot->checkSubDirs, controller->getCheckSubDirs());
  EXPECT_EQ(snapshot->quarantineDir, "~/Quarantine") << "as stored";
  EXPECT_TRUE(tp.mounts.observing);
}

// Reports no file as trashed, so the filter's answer depends on the watch list alone.
class NoTrash final : public TrashTest {
 public:
  void refresh() override {}
  bool isTrashedFileAtPath(std::string_view) const override { return false; }
};

// Keeps what the filter lets through in the order it arrives, so a test can compare the whole
// result at once.
class Collect final : public PathSink {
 public:
  void take(const std::string& path) override { paths.push_back(path); }
  std::vector<std::string> paths;
};

// The logger reports resolved paths: folders typed through symbolic links must still match,
// while the controller's lists and the menu keep what the user typed.
TEST_F(WatchListTest, TheSnapshotHoldsResolvedFoldersTheListsTheTypedOnes) {
  const std::string t = temp.path();
  temp.write("data/Downloads/.keep", "");
  temp.write("data/Documents/.keep", "");
  temp.write("data/Documents/Quarantine/.keep", "");
  ASSERT_EQ(mkdir((t + "/home").c_str(), 0700), 0);
  ASSERT_EQ(symlink((t + "/data/Downloads").c_str(), (t + "/home/Downloads").c_str()), 0);
  ASSERT_EQ(symlink(t.c_str(), (t + "/linked").c_str()), 0);
  ASSERT_EQ(symlink((t + "/data/Documents/Quarantine").c_str(), (t + "/q-link").c_str()), 0);
  const std::string real = resolvedPath(t).value();

  folders(PrefValue::array({
      {{"pathName", "~/Downloads"}, {"WatchSubdirs", false}},                // a link itself
      {{"pathName", t + "/linked/data/Documents"}, {"WatchSubdirs", true}},  // below a link
      {{"pathName", t + "/missing"}, {"WatchSubdirs", true}},                // kept as typed
  }));
  tp.prefs.companion["QuarantineFolder"] = t + "/q-link";
  startWatching();

  const std::vector<std::string> typed{t + "/home/Downloads", t + "/linked/data/Documents", t + "/missing"};
  EXPECT_EQ(controller->getWatchedFolderList(), typed);
  EXPECT_EQ(controller->getCheckSubDirs(),
            (std::map<std::string, bool>{{typed[0], false}, {typed[1], true}, {typed[2], true}}));
  std::vector<std::string> added;
  for (const auto& call : menuCalls()) {
    if (call.rfind("addToMenu ", 0) == 0) added.push_back(call.substr(10));
  }
  EXPECT_EQ(added, typed);

  auto snapshot = controller->getWatchList();
  ASSERT_TRUE(snapshot);
  const std::vector<std::string> resolved{real + "/data/Downloads", real + "/data/Documents", t + "/missing"};
  EXPECT_EQ(snapshot->watchedFolderList, resolved);
  EXPECT_EQ(snapshot->checkSubDirs,
            (std::map<std::string, bool>{{resolved[0], false}, {resolved[1], true}, {resolved[2], true}}));
  EXPECT_EQ(snapshot->quarantineDir, real + "/data/Documents/Quarantine");

  // What the logger reports for files written there; the quarantine stays unscanned.
  NoTrash trash;
  EventFilter filter(trash);
  Collect sink;
  filter.taskDataAvailable(
      real + "/data/Downloads/a.zip\n" + real + "/data/Documents/sub/b.pdf\n" + real + "/data/Documents/Quarantine/c\n",
      snapshot, sink);
  EXPECT_EQ(sink.paths, (std::vector<std::string>{real + "/data/Downloads/a.zip", real + "/data/Documents/sub/b.pdf"}));

  // A volume mounted on a watched folder is known by its typed and its resolved path.
  tp.prefs.companion["VaktorScanVolumes"] = true;
  for (const std::string& point : {typed[0], resolved[0], resolved[1]}) {
    SCOPED_TRACE(point);
    tp.log.clear();
    tp.mounts.handler(point);
    EXPECT_EQ(tp.log.count(kWatchingVolume), 1);
    EXPECT_EQ(tp.log.count(scanningVolume(point)), 0);
  }
}

TEST_F(WatchListTest, FoldersThatCannotBeWatchedGetALinePerReadingAndWordsInTheTooltip) {
  // Creates the home folder as well, which the file and the usable folder of this test need.
  createDirectories(temp.path() + "/home/there", 0700);
  temp.write("home/a-file", "not a folder");
  const std::string home = temp.path() + "/home";
  struct Case {
    const char* what;
    PrefValue array;
    std::string line;   // logged once per reading; empty: none
    std::string words;  // in the tooltip
  };
  const Case cases[] = {
      {"an empty list", PrefValue::array(),
       "No folder is set to be watched (\"VaktorFolderArray\" is empty or missing); nothing is scanned",
       "No folder is set to be watched"},
      {"a folder that does not exist", PrefValue::array({{{"pathName", "~/gone"}, {"WatchSubdirs", true}}}),
       "The watched folder " + home + "/gone does not exist; files appear there only once it is made",
       "Watched folder " + home + "/gone does not exist"},
      {"a file given as a folder", PrefValue::array({{{"pathName", home + "/a-file"}, {"WatchSubdirs", false}}}),
       "The watched folder " + home + "/a-file is a file, not a folder; nothing in it can be watched",
       "Watched folder " + home + "/a-file is a file, not a folder"},
      {"a folder that is there", PrefValue::array({{{"pathName", home + "/there"}, {"WatchSubdirs", true}}}), "", ""},
  };
  // The cases share one controller and one menu. The usable folder comes last, so its empty
  // tooltip also shows that the warning of the case before it has been cleared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tp.log.clear();
    folders(c.array);
    startWatching();
    EXPECT_EQ(menu.preferenceWarning(), c.words);
    controller->stopWatcher();
    // The second start reads the same preference again. With the log cleared once per case, a line
    // per reading adds up to two.
    startWatching();
    if (!c.line.empty()) EXPECT_EQ(tp.log.count(c.line), 2) << "one line per reading";
    EXPECT_EQ(menu.preferenceWarning(), c.words);
    if (c.line.empty()) EXPECT_FALSE(tp.log.contains("The watched folder")) << "a usable folder gets no line";
    controller->stopWatcher();
  }
}

TEST_F(WatchListTest, NoFolderArrayAnnouncesNoneAndStillWatches) {
  // The helper itself asserts that the watcher is running, so this start also proves that an
  // absent array does not prevent watching.
  startWatching();
  EXPECT_EQ(menuCalls(), (std::vector<std::string>{"clearMenu", "setNumItemsToWatch 0"}));
  EXPECT_TRUE(controller->getWatchedFolderList().empty());
  EXPECT_TRUE(controller->getWatchList()->watchedFolderList.empty());
  EXPECT_EQ(controller->getWatchList()->quarantineDir, "");
}

TEST_F(WatchListTest, EveryStartPublishesANewSnapshotAndAStopAnEmptyList) {
  folders(PrefValue::array({{{"pathName", "/first"}, {"WatchSubdirs", true}}}));
  startWatching();
  // Holds on to the published snapshot, to compare it after the preference has changed.
  auto first = controller->getWatchList();
  EXPECT_EQ(first->watchedFolderList, std::vector<std::string>{"/first"});

  // A refill while watching: the running watcher's next chunk sees it; the old snapshot stays
  // as it was for whoever still holds it.
  folders(PrefValue::array({{{"pathName", "/second"}, {"WatchSubdirs", false}}}));
  // The watcher is already running, so this call refills the lists and publishes a new snapshot
  // object in place of changing the one held in `first`.
  controller->startWatcher();
  EXPECT_EQ(controller->getWatchList()->watchedFolderList, std::vector<std::string>{"/second"});
  EXPECT_EQ(first->watchedFolderList, std::vector<std::string>{"/first"});

  controller->stopWatcher();
  EXPECT_TRUE(controller->getWatchList()->watchedFolderList.empty());
  EXPECT_TRUE(controller->getWatchedFolderList().empty());
  // After a stop the folder list is empty but the flags are not, so the flags alone do not tell
  // whether a folder is being watched.
  EXPECT_EQ(controller->getCheckSubDirs(), (std::map<std::string, bool>{{"/second", false}}))
      << "the flags stay until the next fill";
  EXPECT_FALSE(tp.mounts.observing);
}

struct VolumeCase {
  const char* name;
  // Without a value the preference is removed altogether, which is expected to behave like false.
  std::optional<bool> scanVolumes;
  std::string mountPoint;
  bool logsWatched;
  bool queued;
};

TEST_F(WatchListTest, NewVolumes) {
  const VolumeCase cases[] = {
      {"a watched folder, scanning on", true, "/media/ann/Backup", true, false},
      {"a watched folder, scanning off", false, "/media/ann/Backup", true, false},
      {"below a watched folder, scanning on", true, "/media/ann/Stick", false, true},
      {"below a watched folder, scanning off", false, "/media/ann/Stick", false, false},
      {"elsewhere, scanning on", true, "/mnt/disk", false, true},
      {"elsewhere, no preference", std::nullopt, "/mnt/disk", false, false},
      {"a watched folder with a slash is not equal", true, "/media/ann/Slash", false, true},
  };
  folders(PrefValue::array({{{"pathName", "/media/ann/Backup"}, {"WatchSubdirs", true}},
                            {{"pathName", "/media/ann"}, {"WatchSubdirs", true}},
                            {{"pathName", "/media/ann/Slash/"}, {"WatchSubdirs", true}}}));
  startWatching();
  ASSERT_TRUE(tp.mounts.handler);
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.scanVolumes) {
      tp.prefs.companion["VaktorScanVolumes"] = *c.scanVolumes;
    } else {
      tp.prefs.companion.erase("VaktorScanVolumes");
    }
    tp.log.clear();
    int before = controller->theDispatcher().lengthOfBothItemLists();
    std::size_t walksBefore = controller->catchUp().walksWaiting();
    tp.mounts.handler(c.mountPoint);
    EXPECT_EQ(tp.log.count(kWatchingVolume), c.logsWatched ? 1 : 0);
    EXPECT_EQ(tp.log.count(scanningVolume(c.mountPoint)), c.queued ? 1 : 0);
    // The volume is walked by the agent and its files listed one by one; the folder itself
    // never reaches the scan queue.
    EXPECT_EQ(controller->catchUp().walksWaiting() - walksBefore, c.queued ? 1u : 0u);
    EXPECT_EQ(controller->theDispatcher().lengthOfBothItemLists(), before);
    if (!c.logsWatched && !c.queued) EXPECT_TRUE(tp.log.lines().empty());
  }
}

TEST_F(WatchListTest, NoVolumeIsNoticedWhileStoppedOrWithoutAnEngine) {
  tp.prefs.companion["VaktorScanVolumes"] = true;
  startWatching();
  controller->stopWatcher();
  EXPECT_FALSE(tp.mounts.observing);
  // The stop also drops the handler, so a mount reported afterwards has nothing to call.
  EXPECT_FALSE(tp.mounts.handler);

  // A start that finds no engine does not observe mounts either.
  pong.reset();
  // Takes away the configured folder after the socket that answered, so the start has neither to
  // work with.
  tp.prefs.companion["PathToClamav"] = temp.path() + "/no-clamav";
  // Calls the controller directly, because startWatching() asserts that the watcher runs
  // afterwards.
  controller->startWatcher();
  EXPECT_FALSE(tp.mounts.observing);
}

}  // namespace
}  // namespace pembrix::test
