// SPDX-License-Identifier: GPL-2.0-or-later
// The catch-up after gaps: which files a walk queues (times, subfolder flags, exclusions, links,
// folders that arrive whole), its bounds, and the watermark in its file. Real folders in a
// temporary folder; the clock the catch-up reads is the test's, set from the files' own times.
#include "watcher/CatchUp.h"

#include "platform/Files.h"
#include "platform/FolderWalk.h"
#include "platform/Mounts.h"
#include "scanner/ExclusionPatterns.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <set>
#include <thread>
#include <utility>

namespace pembrix::test {
namespace {

class FixedTrash final : public TrashTest {
 public:
  explicit FixedTrash(std::string trash) : trash_(std::move(trash)) {}
  void refresh() override {}
  bool isTrashedFileAtPath(std::string_view path) const override { return isPathInTrash(path, trash_, {}, "0"); }

 private:
  std::string trash_;
};

class FakeHost final : public CatchUpHost {
 public:
  Log& log() override { return log_; }
  std::shared_ptr<const WatchList> watchList() override {
    MutexLock lock(mutex_);
    return list_;
  }
  std::shared_ptr<const ExclusionPatterns> exclusions() override {
    MutexLock lock(mutex_);
    return list_ ? list_->exclusions : nullptr;
  }
  void queuePath(const std::string& path) override {
    MutexLock lock(mutex_);
    queued_.push_back(path);
  }
  void tellChangesMissed() override { told.fetch_add(1); }
  void checkingFolders(bool running, std::size_t) override {
    if (running) checks.fetch_add(1);
  }
  std::unique_ptr<TrashTest> makeTrashTest() override { return std::make_unique<FixedTrash>(trash); }
  void tellFolderLeftOut(const std::string& folder) override {
    MutexLock lock(mutex_);
    leftOut_.push_back(folder);
  }
  std::vector<std::string> leftOut() {
    MutexLock lock(mutex_);
    return leftOut_;
  }

  void setList(std::shared_ptr<const WatchList> list) {
    MutexLock lock(mutex_);
    list_ = std::move(list);
  }
  // A set hides order and repeats. Tests that must notice a file queued twice use queuedInOrder()
  // instead.
  std::set<std::string> queued() {
    MutexLock lock(mutex_);
    return {queued_.begin(), queued_.end()};
  }
  std::vector<std::string> queuedInOrder() {
    MutexLock lock(mutex_);
    return queued_;
  }
  void clearQueued() {
    MutexLock lock(mutex_);
    queued_.clear();
  }

  FakeLog log_;
  std::string trash;
  std::atomic<int> told{0}, checks{0};

 private:
  Mutex mutex_;
  std::shared_ptr<const WatchList> list_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::string> queued_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::string> leftOut_ PEMBRIX_GUARDED_BY(mutex_);
};

// Creates missing parent folders and empties an existing file before writing, so a rewrite keeps
// the same file but moves its ctime. A short write or a failed close counts as failure. It opens
// through links, so calling it on a link would change the link's target.
bool writeNew(const std::string& path, const std::string& text = "content\n") {
  createDirectories(parentPath(path), 0755);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// Nanoseconds, or 0 when the file has no stamp, so a wait for a later time goes on instead of
// ending on a missing file.
std::int64_t ctimeOf(const std::string& path) {
  auto stamp = fileStampOf(path);
  return stamp ? stamp->ctimeNs : 0;
}

class CatchUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder's own path may run through a link. The expected paths are built on the
    // resolved form, with the given path as fallback.
    root = resolvedPath(temp.path()).value_or(temp.path());
    host.trash = root + "/home/.local/share/Trash";
    options.watermarkFile = root + "/state/catch-up-watermark";
    // With no margin the tests can expect exact watermarks such as 200 or 500. The two intervals
    // of a minute are longer than the waits in these tests, so writing the watermark is left to
    // flush(), and a second overflow walk is still waiting when it is checked.
    options.margin = std::chrono::milliseconds(0);
    options.flushInterval = std::chrono::milliseconds(60'000);
    options.overflowWalkSpacing = std::chrono::milliseconds(60'000);
    options.now = [this] { return clock.load(); };
  }
  // Also runs when an ASSERT leaves a test early. Without it the thread member would be destroyed
  // while joinable, which ends the whole program.
  void TearDown() override { stopCatchUp(); }

  void startCatchUp() {
    catchUp = std::make_unique<CatchUp>(host, options);
    thread = std::thread([this] { catchUp->run(); });
  }
  void stopCatchUp() {
    if (!catchUp) return;
    catchUp->stop();
    if (thread.joinable()) thread.join();
    catchUp.reset();
  }

  void watch(const std::vector<std::pair<std::string, bool>>& folders, std::string quarantine = "",
             const std::vector<std::string>& patterns = {}) {
    auto list = std::make_shared<WatchList>();
    for (const auto& [path, subdirs] : folders) {
      list->watchedFolderList.push_back(path);
      list->checkSubDirs[path] = subdirs;
    }
    list->quarantineDir = std::move(quarantine);
    list->exclusions = std::make_shared<ExclusionPatterns>(ExclusionPatterns::compile(patterns, host.log_, "test"));
    host.setList(list);
  }

  // Makes the clock stand just after everything written so far, and waits (writing a probe
  // until the file system's clock has moved past it) so that what is written next is later.
  void markTheGap() {
    // Files written close together can share one ctime. If the probe's is 5000, the clock becomes
    // 5001 and the probe is rewritten until its ctime is above 5000, so a file written after this
    // has at least 5001 and the older ones at most 5000.
    std::string probe = root + "/probe";
    EXPECT_TRUE(writeNew(probe));
    std::int64_t last = ctimeOf(probe);
    clock = last + 1;
    ASSERT_TRUE(waitFor([&] { return writeNew(probe) && ctimeOf(probe) > last; }, 5));
  }

  // The logger's line that tells the catch-up it is watching. With a watermark from before, this
  // starts a walk; on a first start it does not.
  void ready() { catchUp->loggerSaid("gfslogger: watching"); }
  // The number is the total for the current CatchUp object, not how many more walks to wait for: a
  // test's second walk needs 2, and after a restart the count begins again at 1.
  bool walkFinishes(std::size_t done) {
    return waitFor([&] { return catchUp->walksDone() >= done && !catchUp->walking(); }, 20);
  }

  TempDir temp;
  std::string root;
  FakeHost host;
  CatchUpOptions options;
  std::atomic<std::int64_t> clock{1};
  std::unique_ptr<CatchUp> catchUp;
  std::thread thread;
};

// The old file must stay out of the queue: without an earlier watermark there is no gap to look
// into. The clock is set before the logger watches, and flush() then writes that time as plain
// decimal digits and a newline.
TEST_F(CatchUpTest, AFirstStartWalksNothingAndLeavesAWatermark) {
  const std::string folder = root + "/watched";
  ASSERT_TRUE(writeNew(folder + "/before.txt"));
  watch({{folder, true}});
  startCatchUp();
  clock = 1'000'000'000'000;
  ready();
  catchUp->flush();
  EXPECT_EQ(catchUp->walksDone(), 0u);
  EXPECT_TRUE(host.queued().empty());
  EXPECT_EQ(contentsOf(options.watermarkFile), "1000000000000\n");
}

// What one walk after a gap queues, case by case.
TEST_F(CatchUpTest, AfterAGapTheWalkQueuesWhatChangedInTheWatchedTreeAndNothingElse) {
  const std::string deep = root + "/deep", flat = root + "/flat", outside = root + "/outside";
  const std::string quarantine = deep + "/quarantine", trash = deep + "/.local/share/Trash/files";
  ASSERT_TRUE(createDirectories(deep, 0755) && createDirectories(flat, 0755) && createDirectories(outside, 0755) &&
              createDirectories(trash, 0755));
  // Before the gap: unchanged since, never queued.
  ASSERT_TRUE(writeNew(deep + "/old.txt") && writeNew(deep + "/sub/old.txt") && writeNew(flat + "/old.txt"));
  ASSERT_TRUE(writeNew(outside + "/tree/kept-old.txt"));
  ASSERT_TRUE(writeNew(root + "/stash/folder/old-inside.txt"));
  host.trash = deep + "/.local/share/Trash";
  watch({{deep, true}, {flat, false}}, quarantine, {"\\.part$"});
  startCatchUp();
  clock = 1;
  ready();  // first start
  markTheGap();
  catchUp->loggerEnded();

  struct Case {
    const char* what;
    std::string path;
    bool queued;
  };
  std::vector<Case> cases = {
      {"new file in a folder watched with subfolders", deep + "/new.txt", true},
      {"new file two levels down", deep + "/a/b/new.txt", true},
      {"new file directly in a folder watched without subfolders", flat + "/new.txt", true},
      {"new file in a subfolder of a folder watched without them", flat + "/sub/new.txt", false},
      {"new file in the quarantine folder", quarantine + "/new.txt", false},
      {"new file in the Trash", trash + "/new.txt", false},
      {"new file matching an exclusion pattern", deep + "/download.part", false},
      {"new file outside every watched folder", outside + "/new.txt", false},
  };
  for (const Case& c : cases) ASSERT_TRUE(writeNew(c.path)) << c.what;
  // Links are never followed: one to a new file outside, one to a folder outside with new files.
  ASSERT_TRUE(writeNew(outside + "/tree/new-behind-link.txt"));
  ASSERT_EQ(::symlink((outside + "/new.txt").c_str(), (deep + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/tree").c_str(), (deep + "/folder-link").c_str()), 0);
  // A folder moved in whole: its files keep their old times, the folder's ctime tells.
  ASSERT_EQ(::rename((root + "/stash/folder").c_str(), (deep + "/moved-in").c_str()), 0);
  cases.push_back({"old file in a folder moved in during the gap", deep + "/moved-in/old-inside.txt", true});
  cases.push_back({"a link to a file outside", deep + "/file-link", false});
  cases.push_back({"a file behind a link to a folder outside", deep + "/folder-link/new-behind-link.txt", false});
  cases.push_back({"old file unchanged in the gap", deep + "/old.txt", false});
  cases.push_back({"old file in a subfolder unchanged in the gap", deep + "/sub/old.txt", false});

  ready();
  ASSERT_TRUE(walkFinishes(1)) << ::testing::PrintToString(host.log_.lines());
  auto queued = host.queued();
  for (const Case& c : cases) EXPECT_EQ(queued.count(c.path), c.queued ? 1u : 0u) << c.what;
  // Nothing but the cases' own files (and the probe is outside every watched folder).
  for (const auto& path : queued) {
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.path == path; }))
        << "queued " << path;
  }
  EXPECT_EQ(host.checks.load(), 1);
}

// The folder under flat is itself a subfolder of one watched without them, so c.txt is left out,
// while under deep both levels are queued. Each arrival still counts as a finished walk, hence the
// wait for two.
TEST_F(CatchUpTest, AFolderThatArrivesWholeIsWalkedToTheDepthTheWatchListTakes) {
  const std::string deep = root + "/deep", flat = root + "/flat";
  ASSERT_TRUE(writeNew(deep + "/arrived/a.txt") && writeNew(deep + "/arrived/sub/b.txt"));
  ASSERT_TRUE(writeNew(flat + "/arrived/c.txt"));
  watch({{deep, true}, {flat, false}});
  startCatchUp();
  clock = 1;
  ready();
  // About 4.6e18 ns, far beyond the files' ctimes. A walk that compared times would queue nothing,
  // so the queued files show that an arrival takes old files too.
  clock = std::numeric_limits<std::int64_t>::max() / 2;  // every file is older than "now"
  catchUp->folderArrived(deep + "/arrived/");
  catchUp->folderArrived(flat + "/arrived/");
  ASSERT_TRUE(walkFinishes(2));
  EXPECT_EQ(host.queued(), (std::set<std::string>{deep + "/arrived/a.txt", deep + "/arrived/sub/b.txt"}));
}

TEST_F(CatchUpTest, AWalkStopsAtItsBoundsAndSaysSo) {
  const std::string folder = root + "/watched";
  std::string deepest = folder;
  for (int level = 0; level < 5; ++level) deepest += "/level" + std::to_string(level);
  ASSERT_TRUE(writeNew(deepest + "/too-deep.txt"));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(writeNew(folder + "/many/f" + std::to_string(i)));
  watch({{folder, true}});

  options.bounds.maxDepth = 3;
  options.bounds.maxEntries = 1'000'000;
  startCatchUp();
  catchUp->folderArrived(folder + "/");
  ASSERT_TRUE(walkFinishes(1));
  EXPECT_EQ(host.queued().count(deepest + "/too-deep.txt"), 0u);
  EXPECT_EQ(host.queued().size(), 50u);
  EXPECT_TRUE(host.log_.contains("Checking " + folder + " left out folders more than 3 levels deep"));
  // The user hears of it once, with the folder.
  catchUp->folderArrived(folder + "/");
  ASSERT_TRUE(walkFinishes(2));
  EXPECT_EQ(host.leftOut(), std::vector<std::string>{folder + "/level0/level1/level2/level3"});
  stopCatchUp();

  host.clearQueued();
  options.bounds.maxDepth = 64;
  options.bounds.maxEntries = 20;
  startCatchUp();
  catchUp->folderArrived(folder + "/");
  ASSERT_TRUE(walkFinishes(1));
  EXPECT_LE(host.queued().size(), 20u);
  EXPECT_TRUE(host.log_.contains("Checking " + folder + " stopped after 20 entries"));
}

TEST_F(CatchUpTest, AFileTakenByAWorkerIsNotQueuedAgainUntilItChanges) {
  const std::string folder = root + "/watched";
  const std::string file = folder + "/file.txt";
  watch({{folder, true}});
  ASSERT_TRUE(writeNew(file));
  startCatchUp();
  catchUp->folderArrived(folder + "/");
  ASSERT_TRUE(walkFinishes(1));
  // Compared as a list, because a set could not show the same file queued twice.
  ASSERT_EQ(host.queuedInOrder(), std::vector<std::string>{file});
  // A worker's two steps: it takes the file, then reports its result. The next walk must then pass
  // over the file although an arrival otherwise queues old files.
  catchUp->taken({file});
  catchUp->answered({file});

  catchUp->folderArrived(folder + "/");
  ASSERT_TRUE(walkFinishes(2));
  EXPECT_EQ(host.queuedInOrder(), std::vector<std::string>{file}) << "unchanged: not again";

  std::int64_t before = ctimeOf(file);
  // Both texts are eight bytes long, so the size does not show the change. The rewrite is repeated
  // until the ctime differs, since a quick one can land on the same time.
  ASSERT_TRUE(waitFor([&] { return writeNew(file, "changed\n") && ctimeOf(file) != before; }, 5));
  catchUp->folderArrived(folder + "/");
  ASSERT_TRUE(walkFinishes(3));
  EXPECT_EQ(host.queuedInOrder(), (std::vector<std::string>{file, file})) << "changed: again";
}

// The watermark is the time up to which no change can be lost, so it may move on only when what
// came before has a result. The clock is set by hand in small steps, which makes each expected
// value exact.
TEST_F(CatchUpTest, TheWatermarkWaitsForResultsAndTheLoggersEndAndSurvivesARestart) {
  const std::string folder = root + "/watched";
  watch({{folder, true}});
  startCatchUp();
  EXPECT_EQ(catchUp->watermark(), std::nullopt) << "no logger has watched yet";
  clock = 100;
  ready();
  clock = 200;
  EXPECT_EQ(catchUp->watermark(), 200) << "a watching logger with nothing pending: now";
  catchUp->queued(folder + "/a");
  clock = 300;
  EXPECT_EQ(catchUp->watermark(), 200) << "the change at 200 has no result yet";
  catchUp->taken({folder + "/a"});
  clock = 400;
  // The answer belongs to the take at 300 and must not settle this later report. The watermark
  // therefore moves from 200 to 300, not to the clock's 400, until the second take is answered.
  catchUp->queued(folder + "/a");  // changed again while it was being scanned
  catchUp->answered({folder + "/a"});
  EXPECT_EQ(catchUp->watermark(), 300) << "the later change waits from the take on";
  catchUp->taken({folder + "/a"});
  catchUp->answered({folder + "/a"});
  clock = 500;
  EXPECT_EQ(catchUp->watermark(), 500);
  catchUp->loggerEnded();
  clock = 900;
  EXPECT_EQ(catchUp->watermark(), 500) << "the logger ended at 500";
  catchUp->flush();
  EXPECT_EQ(contentsOf(options.watermarkFile), "500\n");
  struct stat st {};
  ASSERT_EQ(::stat(options.watermarkFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new run reads it, and walks from it once a logger watches.
  stopCatchUp();
  // The value comes from the file, as the first run had none before a logger watched. The clock
  // still stands at 900, so 500 cannot be the current time. The watched folder was never created,
  // and its walk finishes all the same.
  startCatchUp();
  EXPECT_EQ(catchUp->watermark(), 500);
  ready();
  ASSERT_TRUE(walkFinishes(1));
  EXPECT_TRUE(host.log_.contains("(gfslogger started watching)"));

  // An abort drops what was queued: it needs no result.
  catchUp->queued(folder + "/b");
  clock = 1000;
  // Without this the path queued at 900 would hold the watermark there.
  catchUp->forgetPending();
  EXPECT_EQ(catchUp->watermark(), 1000);
}

// Had a time been read from the file, ready() would have started a walk. No walk after the flush
// shows that the text was treated as no watermark, and the log line keeps it from passing
// silently.
TEST_F(CatchUpTest, AnUnreadableWatermarkIsLoggedAndTreatedAsAFirstStart) {
  ASSERT_TRUE(createDirectories(parentPath(options.watermarkFile), 0700));
  ASSERT_TRUE(writeNew(options.watermarkFile, "yesterday\n"));
  watch({{root + "/watched", true}});
  startCatchUp();
  ready();
  catchUp->flush();
  EXPECT_EQ(catchUp->walksDone(), 0u);
  EXPECT_TRUE(host.log_.contains("cannot be read"));
}

TEST_F(CatchUpTest, AnOverflowTellsTheUserOnceAndWalksAtMostOncePerSpacing) {
  const std::string folder = root + "/watched";
  watch({{folder, true}});
  startCatchUp();
  clock = 1;
  ready();
  markTheGap();
  ASSERT_TRUE(writeNew(folder + "/missed.txt"));
  catchUp->loggerOutput();
  catchUp->loggerSaid("gfslogger: the kernel's event queue overflowed: changed files were not reported");
  ASSERT_TRUE(walkFinishes(1));
  EXPECT_EQ(host.queued().count(folder + "/missed.txt"), 1u);
  ASSERT_TRUE(waitFor([&] { return host.told.load() == 1; }, 5));

  // More overflows within the spacing: one walk waits for its turn, the user is not told again.
  catchUp->loggerSaid("gfslogger: the kernel's event queue overflowed: changed files were not reported");
  catchUp->loggerSaid("gfslogger: the kernel's event queue overflowed: changed files were not reported");
  EXPECT_TRUE(catchUp->walking());
  EXPECT_EQ(catchUp->walksDone(), 1u);
  catchUp->flush();
  EXPECT_EQ(host.told.load(), 1);
  auto lines = host.log_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("gfslogger reported that the kernel's event queue overflowed");
                          }),
            2);
}

TEST(FolderWalkTest, ABindMountOfAnAncestorIsNotWalkedInCircles) {
  PEMBRIX_NEEDS_ROOT("a bind mount");
  TempDir temp;
  const std::string inner = temp.path() + "/a/b";
  ASSERT_TRUE(createDirectories(inner + "/loop", 0755));
  ASSERT_TRUE(writeNew(temp.path() + "/a/file.txt"));
  // The tree's top bound into itself.
  auto bound = std::make_unique<TestMount>(temp.path() + "/a", inner + "/loop");
  ASSERT_TRUE(bound->mounted()) << bound->error();
  struct Counter final : FolderVisitor {
    bool enterFolder(const std::string&, const FileStamp&, int) override { return true; }
    void regularFile(const std::string& path, const FileStamp&, int) override { files.push_back(path); }
    std::vector<std::string> files;
  } counter;
  WalkOutcome outcome = walkFolder(temp.path() + "/a", WalkBounds{}, counter);
  bound.reset();
  EXPECT_FALSE(outcome.entryBoundHit);
  EXPECT_FALSE(outcome.depthBoundHit);
  EXPECT_EQ(counter.files, std::vector<std::string>{temp.path() + "/a/file.txt"});
}

// A rename loop or a storm of moved-in folders must not cost a walk each.
TEST_F(CatchUpTest, AnArrivalWaitingOrBelowOneWaitingIsNotWalkedAgainAndARenamedOneOnceByItsNewName) {
  const std::string w = root + "/watched";
  ASSERT_TRUE(writeNew(w + "/a/x.txt") && writeNew(w + "/a/sub/y.txt") && writeNew(w + "/b/z.txt"));
  watch({{w, true}});
  catchUp = std::make_unique<CatchUp>(host, options);  // its thread starts later: walks wait
  catchUp->folderArrived(w + "/a/");
  catchUp->folderArrived(w + "/a/");
  catchUp->folderArrived(w + "/a/sub/");
  EXPECT_EQ(catchUp->walksWaiting(), 1u) << "the same folder, and one below it";
  catchUp->folderArrived(w + "/b/");
  ASSERT_EQ(::rename((w + "/b").c_str(), (w + "/c").c_str()), 0);
  catchUp->folderArrived(w + "/c/");
  EXPECT_EQ(catchUp->walksWaiting(), 2u) << "renamed while waiting: the same walk";

  thread = std::thread([this] { catchUp->run(); });
  ASSERT_TRUE(walkFinishes(2));
  EXPECT_EQ(host.queuedInOrder().size(), 3u);
  EXPECT_EQ(host.queued(), (std::set<std::string>{w + "/a/x.txt", w + "/a/sub/y.txt", w + "/c/z.txt"}));
  EXPECT_FALSE(host.log_.contains("Checking " + w + "/b "));

  // A folder arriving above waiting ones takes their place.
  host.clearQueued();
  stopCatchUp();
  catchUp = std::make_unique<CatchUp>(host, options);
  catchUp->folderArrived(w + "/a/sub/");
  catchUp->folderArrived(w + "/c/");
  catchUp->folderArrived(w + "/");
  EXPECT_EQ(catchUp->walksWaiting(), 1u);
}

struct ArrivalStormCase {
  const char* name;
  std::size_t burst, maxPending;
  std::size_t waiting;  // walks waiting after six arrivals
  const char* told;     // a line of the log
};

class ArrivalStorm : public CatchUpTest, public ::testing::WithParamInterface<ArrivalStormCase> {};

// Beyond the burst, or the bound on waiting walks, arrivals are left to one timed walk of their
// watched folder, told in one line, and their files are still queued.
TEST_P(ArrivalStorm, ArrivalsBeyondTheBurstOrTheBoundAreToldOnceAndCaughtUpByATimedWalk) {
  const ArrivalStormCase& c = GetParam();
  const std::string w = root + "/watched";
  ASSERT_TRUE(createDirectories(w, 0755));
  watch({{w, true}});
  options.arrivalBurst = c.burst;
  options.maxPendingWalks = c.maxPending;
  options.arrivalWindow = std::chrono::milliseconds(300);
  markTheGap();
  std::set<std::string> files;
  for (int i = 0; i < 6; ++i) {
    files.insert(w + "/f" + std::to_string(i) + "/file.txt");
    ASSERT_TRUE(writeNew(w + "/f" + std::to_string(i) + "/file.txt"));
  }
  catchUp = std::make_unique<CatchUp>(host, options);
  for (int i = 0; i < 6; ++i) catchUp->folderArrived(w + "/f" + std::to_string(i) + "/");
  EXPECT_EQ(catchUp->walksWaiting(), c.waiting);
  auto lines = host.log_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.starts_with("Folders keep arriving in " + w); }),
            1);
  EXPECT_TRUE(host.log_.contains(c.told));

  thread = std::thread([this] { catchUp->run(); });
  ASSERT_TRUE(walkFinishes(c.waiting));
  EXPECT_EQ(host.queued(), files);
}

INSTANTIATE_TEST_SUITE_P(
    CatchUp, ArrivalStorm,
    ::testing::Values(ArrivalStormCase{"TheBurst", 2, 256, 3, "(folders keep arriving there)"},
                      ArrivalStormCase{"TheBound", 100, 3, 3, "too many folder checks are waiting"}),
    [](const ::testing::TestParamInfo<ArrivalStormCase>& info) { return std::string(info.param.name); });

// A volume is listed file by file, whatever the watch list takes; no name is too odd for that.
TEST_F(CatchUpTest, AVolumeIsListedFileByFileWhateverTheWatchList) {
  const std::string volume = root + "/volume";
  ASSERT_TRUE(writeNew(volume + "/plain.txt") && writeNew(volume + "/x\n/home/v/.profile") &&
              writeNew(volume + "/deep/er/file"));
  watch({{root + "/elsewhere", true}}, "", {"\\.part$"});
  ASSERT_TRUE(writeNew(volume + "/skipped.part"));
  startCatchUp();
  catchUp->volumeAppeared(volume);
  ASSERT_TRUE(walkFinishes(1));
  EXPECT_EQ(host.queued(),
            (std::set<std::string>{volume + "/plain.txt", volume + "/x\n/home/v/.profile", volume + "/deep/er/file"}));
}

int openDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Far deeper than the folders it holds open: every file is found, also those in side branches
// met on the way back up, with a handful of descriptors.
TEST(FolderWalkTest, ATreeFarDeeperThanTheFoldersItHoldsOpenIsWalkedWhole) {
  TempDir temp;
  std::set<std::string> expected;
  std::string folder = temp.path() + "/top";
  for (int level = 0; level < 300; ++level) {
    folder += "/l" + std::to_string(level);
    if (level % 25 == 0) {
      ASSERT_TRUE(writeNew(folder + "/side/s" + std::to_string(level)));
      expected.insert(folder + "/side/s" + std::to_string(level));
    }
  }
  ASSERT_TRUE(writeNew(folder + "/bottom.txt"));
  expected.insert(folder + "/bottom.txt");
  ASSERT_TRUE(
      writeNew(temp.path() + "/top/l0/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12/l13/l14/l15/l16/l17/l18/l19/late"));
  expected.insert(temp.path() + "/top/l0/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12/l13/l14/l15/l16/l17/l18/l19/late");
  struct Counter final : FolderVisitor {
    bool enterFolder(const std::string&, const FileStamp&, int) override { return true; }
    void regularFile(const std::string& path, const FileStamp&, int) override {
      files.insert(path);
      most = std::max(most, openDescriptors());
    }
    std::set<std::string> files;
    int most = 0;
  } counter;
  const int before = openDescriptors();
  WalkOutcome outcome = walkFolder(temp.path() + "/top", WalkBounds{}, counter);
  EXPECT_FALSE(outcome.depthBoundHit);
  EXPECT_EQ(outcome.unreadableFolders, 0u);
  EXPECT_EQ(counter.files, expected);
  EXPECT_LE(counter.most - before, 20);
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace pembrix::test
