// SPDX-License-Identifier: GPL-2.0-or-later
// The watcher loop with the real gfslogger on fanotify, the real Trash test and the real mount
// monitor, on tmpfs mounts made by the test. Needs root, as CI has.
#include "watcher/FSEventWatcher.h"

#include "platform/Files.h"
#include "platform/Mounts.h"
#include "platform/Process.h"
#include "platform/UiThread.h"
#include "platform/linux/LinuxServices.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#ifndef PEMBRIX_BUILD_RESOURCES
#error "PEMBRIX_BUILD_RESOURCES must name the build's resources folder"
#endif

namespace pembrix {
namespace {

using test::ScopedEnvironment;
using test::TempDir;
using test::TestMount;
using test::waitFor;

bool writeFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as a failure and is not continued. The comparison is signed so that the
  // -1 of a failed write can't match a size.
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // close() comes first in the condition so that the descriptor is closed even after a failed
  // write.
  return close(fd) == 0 && ok;
}

// The controller's side, with the real process launcher and fakes for the rest.
class RealHost final : public WatcherHost {
 public:
  // The resources folder is the build's, where SetUp has checked for gfslogger, and onCreate makes
  // the fake launcher hand out real processes. The watcher is held by reference and must outlive
  // the host.
  explicit RealHost(FSEventWatcher& watcher) : watcher_(watcher) {
    tp.app.resources = PEMBRIX_BUILD_RESOURCES;
    tp.processes.onCreate = [] { return realProcessLauncher().create(); };
  }
  Platform& platform() override { return tp.platform; }
  // The caller gets its own shared pointer and can go on using that list after watch() has
  // published another one.
  std::shared_ptr<const WatchList> watchList() override {
    MutexLock lock(mutex_);
    return list_;
  }
  void queuePath(const std::string& path) override {
    MutexLock lock(mutex_);
    queued_.push_back(path);
  }
  void stopWatcher() override { watcher_.stopWatching(); }
  void notify(int, const std::string&) override {}
  void notWatchingBecause(const std::string&) override {}

  // The list is filled before the lock is taken and isn't changed after it is published, so a
  // reader on the loop's thread can't see it half built. It replaces the earlier list instead of
  // adding to it.
  void watch(const std::string& folder, bool subdirs) {
    auto list = std::make_shared<WatchList>();
    list->watchedFolderList = {folder};
    list->checkSubDirs[folder] = subdirs;
    MutexLock lock(mutex_);
    list_ = list;
  }
  bool wasQueued(const std::string& path) const {
    MutexLock lock(mutex_);
    return std::find(queued_.begin(), queued_.end(), path) != queued_.end();
  }
  std::vector<std::string> queued() const {
    MutexLock lock(mutex_);
    return queued_;
  }
  // Writes probe files into `folder` until the logger reports one: its marks are in place.
  bool waitUntilWatching(const std::string& folder) {
    // At most 200 probes with a wait of 0.05 seconds each, so this gives up after roughly 10
    // seconds. Each probe has a new name, because a file written before the marks were in place
    // may never be reported. The probes stay in the folder and may appear in queued().
    for (int i = 0; i < 200; ++i) {
      std::string probe = folder + "/probe-" + std::to_string(i);
      if (!writeFile(probe, "probe")) return false;
      if (waitFor([&] { return wasQueued(probe); }, 0.05)) return true;
    }
    return false;
  }

  test::TestPlatform tp;

 private:
  FSEventWatcher& watcher_;
  mutable Mutex mutex_;
  // Starts as an empty list, not null, so watchList() returns a usable object even before the
  // first watch().
  std::shared_ptr<const WatchList> list_ PEMBRIX_GUARDED_BY(mutex_) = std::make_shared<WatchList>();
  std::vector<std::string> queued_ PEMBRIX_GUARDED_BY(mutex_);
};

WatcherOptions realOptions() {
  WatcherOptions options;
  options.installFolder = "/nonexistent/libexec/pembrix";
  return options;
}

// The order of the members matters. The host refers to the watcher and the loop's thread uses
// both, so they are declared in that order and destroyed in reverse. TearDown joins the thread
// before any of them goes away.
class RealWatching : public ::testing::Test {
 protected:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("gfslogger's fanotify marks and tmpfs mounts");
    ASSERT_TRUE(fileInfo(std::string(PEMBRIX_BUILD_RESOURCES) + "/gfslogger").exists)
        << "the build's gfslogger is missing";
    home = tree.path() + "/home";
    ASSERT_TRUE(createDirectories(home + "/.local/share", 0755));
    // The Trash test reads the data home when its loop starts.
    env.set("XDG_DATA_HOME", home + "/.local/share");
  }
  // Also runs when SetUp has failed or skipped the test. stop() then finds no joinable thread and
  // does nothing.
  void TearDown() override { stop(); }
  void start() {
    // Called before the thread is created, so whatever it prepares is in place when runLoop
    // begins.
    watcher.willStartLoop();
    loop = std::thread([this] { watcher.runLoop(host); });
  }
  void stop() {
    // Covers a loop that was never started as well as one the test has already joined itself.
    // Joining it twice would throw.
    if (!loop.joinable()) return;
    watcher.stopWatching();
    loop.join();
  }

  ScopedEnvironment env;
  TempDir tree;
  std::string home;
  FSEventWatcher watcher{realOptions()};
  RealHost host{watcher};
  std::thread loop;
};

TEST_F(RealWatching, WrittenAndMovedFilesOfAWatchedFolderReachTheQueue) {
  const std::string watched = home + "/Downloads";
  ASSERT_TRUE(createDirectories(watched + "/sub", 0755));
  host.watch(watched, false);
  start();
  // Without this wait the files below could be written before the marks exist. The positive checks
  // would then fail, and the negative ones would pass without proving anything.
  ASSERT_TRUE(host.waitUntilWatching(watched)) << "gfslogger never reported a probe";

  const std::string written = watched + "/written.txt";
  const std::string deep = watched + "/sub/deep.txt";
  const std::string outside = tree.path() + "/outside.txt";
  const std::string moved = watched + "/moved-in.txt";
  const std::string part = watched + "/download.bin.part";
  const std::string renamed = watched + "/download.bin";
  const std::string newline = watched + "/evil\nname.txt";
  // Written before the files that are waited for, so a wrong report of it has time to arrive
  // before its absence is checked.
  ASSERT_TRUE(writeFile(deep, "deep"));
  ASSERT_TRUE(writeFile(written, "written"));
  ASSERT_TRUE(writeFile(outside, "outside"));
  // A rename doesn't write to the file, so the path can only come from the move itself. Both names
  // lie in the same temporary tree, as rename() can't cross file systems.
  ASSERT_EQ(rename(outside.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(writeFile(part, "partial"));
  ASSERT_EQ(rename(part.c_str(), renamed.c_str()), 0);
  ASSERT_TRUE(writeFile(newline, "newline"));

  // Each path gets its own wait, and the order in which they arrive is not checked. The checks for
  // absence come after this loop, once the later events have passed through.
  for (const std::string& path : {written, moved, renamed, newline}) {
    EXPECT_TRUE(waitFor([&] { return host.wasQueued(path); })) << path;
  }
  EXPECT_FALSE(host.wasQueued(deep)) << "a subfolder of a folder watched without subfolders";
  EXPECT_FALSE(host.wasQueued(outside));
  EXPECT_FALSE(host.wasQueued(watched + "/evil")) << "a line feed must not split a path";
}

// The logger reports resolved paths; a folder typed through a link is watched by the resolved
// path the controller publishes for it.
TEST_F(RealWatching, AFolderGivenThroughALinkIsWatchedByItsResolvedPath) {
  const std::string target = tree.path() + "/data/Downloads";
  const std::string link = home + "/Downloads";
  ASSERT_TRUE(createDirectories(target, 0755));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto resolved = resolvedPath(link);
  ASSERT_TRUE(resolved);
  host.watch(*resolved, false);
  start();
  ASSERT_TRUE(host.waitUntilWatching(*resolved)) << "gfslogger never reported a probe";

  // Written through the link, but expected under the target's name. The list holds only the
  // resolved folder, so a report under the link's name would not match it.
  ASSERT_TRUE(writeFile(link + "/through-the-link.zip", "zip"));
  EXPECT_TRUE(waitFor([&] { return host.wasQueued(*resolved + "/through-the-link.zip"); }))
      << "queued: " << host.queued().size() << " paths";
}

TEST_F(RealWatching, TrashFoldersAreSkippedAlsoOnAVolumeMountedWhileWatching) {
  const std::string trash = home + "/.local/share/Trash/files";
  ASSERT_TRUE(createDirectories(trash, 0700));
  // The whole home is watched with subfolders, so only the Trash rule can keep the trashed files
  // out of the queue.
  host.watch(home, true);
  start();
  ASSERT_TRUE(host.waitUntilWatching(home));

  const std::string trashed = trash + "/trashed.txt";
  ASSERT_TRUE(writeFile(trashed, "in the Trash"));
  // Mounted after the loop has started, so the logger has to mark the new mount and the Trash rule
  // has to learn of it while both are running.
  TestMount volume(home + "/volume");
  ASSERT_TRUE(volume.mounted()) << volume.error();
  // Made from the real user ID, so for root the folder is .Trash-0.
  const std::string volumeTrash = volume.point() + "/.Trash-" + std::to_string(getuid()) + "/files";
  ASSERT_TRUE(createDirectories(volumeTrash, 0700));
  ASSERT_TRUE(host.waitUntilWatching(volume.point())) << "the new mount was not marked";
  ASSERT_TRUE(writeFile(volumeTrash + "/trashed-on-volume.txt", "in the volume's Trash"));
  // A file in an ordinary subfolder of the same volume, written last. Its arrival shows that the
  // volume as a whole isn't skipped and gives a wrongly queued trashed file time to appear.
  const std::string kept = volume.point() + "/sub/kept.txt";
  ASSERT_TRUE(createDirectories(volume.point() + "/sub", 0755));
  ASSERT_TRUE(writeFile(kept, "scanned"));

  EXPECT_TRUE(waitFor([&] { return host.wasQueued(kept); }));
  EXPECT_FALSE(host.wasQueued(trashed));
  EXPECT_FALSE(host.wasQueued(volumeTrash + "/trashed-on-volume.txt"));
}

TEST_F(RealWatching, StopTerminatesTheLoggerAndEndsTheLoop) {
  host.watch(home, true);
  start();
  ASSERT_TRUE(host.waitUntilWatching(home));
  watcher.stopWatching();
  // The loop must end by itself; join() would hang the test if it did not.
  std::atomic<bool> ended{false};
  // std::thread has no join with a time limit, so a second thread does the joining and sets a flag
  // that can be polled. Afterwards the loop is no longer joinable, and TearDown has nothing left
  // to do.
  std::thread joiner([&] {
    loop.join();
    ended = true;
  });
  bool endedInTime = waitFor([&] { return ended.load(); }, 10);
  if (!endedInTime) {
    ADD_FAILURE() << "the watcher loop did not end after its stop";
    // Returning normally would destroy a joinable thread, which terminates the program. quick_exit
    // leaves at once, without running destructors.
    std::quick_exit(1);
  }
  joiner.join();
  // One copy is searched for both lines, since the iterators can only be compared within the same
  // container. The attempt has to come before the status.
  auto lines = host.tp.log.lines();
  auto attempt = std::find(lines.begin(), lines.end(), "attempting to terminate gfslogger");
  // 128 plus the signal number is the usual way to express death by a signal: SIGTERM is 15, so
  // the line reads 143. Another number would mean that the logger ended in a different way.
  auto status = std::find(lines.begin(), lines.end(), "termination status = " + std::to_string(128 + SIGTERM));
  EXPECT_NE(attempt, lines.end());
  EXPECT_NE(status, lines.end());
  EXPECT_LT(attempt, status);
  EXPECT_FALSE(watcher.isWatching());
  EXPECT_EQ(host.tp.log.count("termination status = " + std::to_string(128 + SIGTERM)), 1) << "not restarted";
}

TEST(RealTrashTest, SeesAMountMadeAfterItsFirstReading) {
  PEMBRIX_NEEDS_ROOT("a tmpfs mount");
  TempDir tree;
  auto trash = makeTrashTest();
  // This file is never created. The answer depends on the path's text and the mount table alone.
  const std::string path = tree.path() + "/vol/.Trash-" + std::to_string(getuid()) + "/files/x";
  // This first question also fills the cached table before the mount exists, which the check
  // before refresh() relies on.
  EXPECT_FALSE(trash->isTrashedFileAtPath(path)) << "no mount there yet";
  TestMount volume(tree.path() + "/vol");
  ASSERT_TRUE(volume.mounted()) << volume.error();
  EXPECT_FALSE(trash->isTrashedFileAtPath(path)) << "the table is cached until refresh";
  trash->refresh();
  EXPECT_TRUE(trash->isTrashedFileAtPath(path));
  EXPECT_FALSE(trash->isTrashedFileAtPath(tree.path() + "/vol/sub/.Trash-" + std::to_string(getuid()) + "/x"));
}

// The kernel's own table, through libmount: mount points whose names hold the four bytes the
// kernel writes as octal escapes come back as they are, beside every other mount.
TEST(RealMountTable, GivesBackEveryMountPointOfTheKernelsTableWithItsEscapes) {
  PEMBRIX_NEEDS_ROOT("tmpfs mounts");
  TempDir tree;
  std::vector<std::unique_ptr<TestMount>> mounts;
  for (const char* name : {"/plain", "/with space", "/with\ttab", "/with\nline feed", "/back\\slash", "/all \t\n\\x"}) {
    mounts.push_back(std::make_unique<TestMount>(tree.path() + name));
    ASSERT_TRUE(mounts.back()->mounted()) << mounts.back()->error();
  }
  const auto table = readFile("/proc/self/mountinfo");
  ASSERT_TRUE(table);
  const std::vector<std::string> points = parseMountPoints(*table);
  EXPECT_EQ(points.size(), static_cast<size_t>(std::count(table->begin(), table->end(), '\n')));
  EXPECT_NE(std::find(points.begin(), points.end(), "/"), points.end());
  for (const auto& mount : mounts) {
    EXPECT_EQ(std::count(points.begin(), points.end(), mount->point()), 1) << mount->point();
  }
  auto trash = makeTrashTest();
  const std::string uid = std::to_string(getuid());
  for (const auto& mount : mounts) {
    EXPECT_TRUE(trash->isTrashedFileAtPath(mount->point() + "/.Trash-" + uid + "/files/x")) << mount->point();
  }
}

TEST(RealTrashTest, AHomeReachedThroughALinkHasItsTrashUnderBothNames) {
  TempDir tree;
  ASSERT_TRUE(createDirectories(tree.path() + "/real/share/Trash/files", 0700));
  ASSERT_EQ(symlink((tree.path() + "/real").c_str(), (tree.path() + "/linked").c_str()), 0);
  // Declared outside the block so that it outlives the changed environment. The data home has to
  // be taken in when the object is made, because the questions below come after the variable is
  // restored.
  std::unique_ptr<TrashTest> trash;
  {
    ScopedEnvironment env;
    env.set("XDG_DATA_HOME", tree.path() + "/linked/share");
    trash = makeTrashTest();
  }
  EXPECT_TRUE(trash->isTrashedFileAtPath(tree.path() + "/linked/share/Trash/files/x"));
  EXPECT_TRUE(trash->isTrashedFileAtPath(tree.path() + "/real/share/Trash/files/x")) << "as the logger reports it";
  EXPECT_FALSE(trash->isTrashedFileAtPath(tree.path() + "/real/share/Trashed/x"));
}

// Folders under /mnt, a volumes folder, removed at the end.
class VolumeFolder {
 public:
  // mkdtemp writes the generated name into its argument, so this must be a writable array and not
  // a string constant. If it fails, path_ stays empty and the destructor removes nothing.
  VolumeFolder() {
    createDirectory("/mnt", 0755);
    char name[] = "/mnt/pembrix-watch-test-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~VolumeFolder() {
    // rmdir removes only an empty folder and fails while something is mounted on it. A TestMount
    // on this folder must therefore be declared after it, so that it is destroyed first.
    if (!path_.empty()) rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RealMountMonitor, ReportsNewVolumesOnTheUserInterfaceThreadUntilStopped) {
  PEMBRIX_NEEDS_ROOT("tmpfs mounts under /mnt");
  test::FakeLog log;
  test::FakeUiThread ui;
  ui.immediate = false;  // this thread is the user-interface thread: it runs what was posted
  auto monitor = makeMountMonitor(log, ui);
  std::vector<std::string> seen;
  monitor->observe([&](const std::string& point) { seen.push_back(point); });

  TempDir elsewhere;
  VolumeFolder first, second, third;
  ASSERT_FALSE(first.path().empty());
  {
    // Mounted before the volume and outside /mnt. If the monitor reported every mount, this one
    // would also be in seen, which must hold the first volume alone.
    TestMount notAVolume(elsewhere.path() + "/m");
    TestMount volume(first.path());
    ASSERT_TRUE(notAVolume.mounted() && volume.mounted()) << volume.error();
    // The condition itself runs the posted work. Nothing else does, so without runPending() seen
    // would stay empty. It also keeps the vector on this one thread, which is why it has no lock.
    ASSERT_TRUE(waitFor([&] {
      ui.runPending();
      return !seen.empty();
    }));
    EXPECT_EQ(seen, std::vector<std::string>{first.path()});

    // Stopped: a mount is not reported, not even once observing starts again.
    monitor->stop();
    TestMount whileStopped(second.path());
    ASSERT_TRUE(whileStopped.mounted());
    // Observing again must take the mounts present now as its starting point. Compared with the
    // table from before the stop, the second volume would look new and be reported.
    monitor->observe([&](const std::string& point) { seen.push_back(point); });
    TestMount afterRestart(third.path());
    ASSERT_TRUE(afterRestart.mounted());
    ASSERT_TRUE(waitFor([&] {
      ui.runPending();
      return seen.size() > 1;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{first.path(), third.path()}));
    monitor->stop();
  }
  ui.runPending();
  // Leaving the block unmounts everything after the stop, and running what is still pending must
  // not add a third entry.
  EXPECT_EQ(seen.size(), 2u);
}

// Holds posted work until the test runs it; counts what waits.
class HeldUiThread final : public UiThread {
 public:
  // The lock is needed because work may be posted from a thread of the monitor while the test
  // polls waiting().
  void post(std::function<void()> work) override {
    MutexLock lock(mutex_);
    held_.push_back(std::move(work));
  }
  // Runs at once on the caller's thread and is not counted by waiting(), so a caller can't block
  // on work the test hasn't released.
  void postAndWait(std::function<void()> work) override { work(); }
  size_t waiting() {
    MutexLock lock(mutex_);
    return held_.size();
  }
  void runAll() {
    std::vector<std::function<void()>> work;
    {
      MutexLock lock(mutex_);
      // The work is taken out under the lock but run without it, so a function may post again
      // without waiting for a lock held here. What it posts stays for the next runAll().
      work.swap(held_);
    }
    for (auto& w : work) w();
  }

 private:
  Mutex mutex_;
  std::vector<std::function<void()>> held_ PEMBRIX_GUARDED_BY(mutex_);
};

TEST(RealMountMonitor, HandlersPostedBeforeAStopDoNotRun) {
  PEMBRIX_NEEDS_ROOT("tmpfs mounts under /mnt");
  test::FakeLog log;
  HeldUiThread ui;
  auto monitor = makeMountMonitor(log, ui);
  int calls = 0;
  monitor->observe([&](const std::string&) { ++calls; });
  VolumeFolder folder;
  TestMount volume(folder.path());
  ASSERT_TRUE(volume.mounted()) << volume.error();
  // The handler's call has to be queued before the stop. Otherwise calls would be 0 simply because
  // nothing had been posted, and the test would prove nothing.
  ASSERT_TRUE(waitFor([&] { return ui.waiting() > 0; }));
  monitor->stop();
  // The held work does run here, after the stop, so it has to notice by itself that observing has
  // ended and leave the handler uncalled.
  ui.runAll();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace pembrix
