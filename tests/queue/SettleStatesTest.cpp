// SPDX-License-Identifier: GPL-2.0-or-later
// The queue over its settle states, with real files in a temporary folder. The one-second wait
// is a hook that records where the path stands between the two measurements of a cycle and can
// change the file there, as a writer would.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include "platform/Files.h"
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/Dispatcher.h"
#include "tests/queue/QueueTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"

namespace pembrix::test {
namespace {

struct Env {
  TempDir dir;
  FakeLog log;
  FakeSleeper sleeper;
  // Built from log and sleeper, so it must stay declared after them; reverse destruction then ends
  // it first.
  Dispatcher dispatcher{log, sleeper};
  std::string path;  // the path under test
  std::vector<std::unique_ptr<TmpfsVolume>> volumes;
  std::vector<std::string> foldersToRemove;

  ~Env() {
    for (const auto& folder : foldersToRemove) rmdir(folder.c_str());
  }
  void append(const std::string& bytes) const { std::ofstream(path, std::ios::binary | std::ios::app) << bytes; }
};

using Step = std::function<void(Env&)>;

// What one cycle finds: where the path stands during the wait (before that cycle's `inSleep`
// runs) and after the move pass. "measured" alone accepts any measured size (folder sizes vary
// between file systems).
struct Cycle {
  std::string duringSleep;
  std::string after;
  // Runs ahead of the first measurement: with 4 bytes present, appending "ef" here makes the wait
  // see "measured 6". `inSleep` changes what the second one sees.
  Step beforeCycle = nullptr;
  Step inSleep = nullptr;
};

struct SettleCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  // Makes what the path names and answers the path; an empty answer skips the case.
  std::function<std::string(Env&)> setup;
  // Needs at least one entry, since the test reads the last one to decide whether the path ends up
  // scannable.
  std::vector<Cycle> cycles;
  Step afterAdd = nullptr;
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

void expectPlace(const std::string& expected, const std::string& actual, const std::string& what) {
  if (expected == "measured") {
    // Searching from position 0 accepts a match at the start alone: "measured 4096" passes,
    // "unmeasured" does not.
    EXPECT_EQ(actual.rfind("measured ", 0), 0u) << what << ": " << actual;
  } else {
    EXPECT_EQ(expected, actual) << what;
  }
}

std::string makeVolume(Env& env) {
  auto volume = std::make_unique<TmpfsVolume>();
  if (!volume->ok()) {
    // In CI a missing volume fails the test; elsewhere the empty answer merely skips the case.
    if (inCi()) ADD_FAILURE() << "a volume root is needed: " << volume->error();
    return "";
  }
  std::string path = volume->path();
  env.volumes.push_back(std::move(volume));
  return path;
}

std::vector<SettleCase> settleCases() {
  auto file = [](const std::string& content) { return [content](Env& env) { return env.dir.write("item", content); }; };
  auto grow = [](const std::string& bytes) { return [bytes](Env& env) { env.append(bytes); }; };
  auto remove = [](Env& env) { unlink(env.path.c_str()); };
  return {
      {"FileWrittenInOneGo", file("hello"), {{"measured 5", "scannable"}}},
      {"FileGrowingDuringTheFirstSecond",
       file("ab"),
       // The first measurement of a cycle comes right after the previous cycle's second one:
       // agreeing with it is no proof, so the file is ready only a whole wait later.
       {{"measured 2", "measured 4", nullptr, grow("cd")}, {"measured 4", "scannable"}}},
      {"FileGrowingForTwoCycles",
       file("ab"),
       // A cycle's first measurement, right after the previous cycle's second, is skipped: it
       // could make nothing ready. The growth before it is found by the second.
       {{"measured 2", "measured 4", nullptr, grow("cd")},
        {"measured 4", "measured 8", grow("ef"), grow("gh")},
        {"measured 8", "scannable"}}},
      {"FileAppendedToDuringEveryWaitIsReadyOnlyOnceItStopped",
       file("ab"),
       {{"measured 2", "measured 4", nullptr, grow("cd")},
        {"measured 4", "measured 6", nullptr, grow("ef")},
        {"measured 6", "measured 8", nullptr, grow("gh")},
        {"measured 8", "scannable"}}},
      {"EmptyFileLeavesTheQueue", file(""), {{"measured 0", "gone"}}},
      {"EmptyFileWrittenDuringTheFirstSecondSettles",
       file(""),
       {{"measured 0", "measured 4", nullptr, grow("data")}, {"measured 4", "scannable"}}},
      {"EmptyFileComesBackWithItsNextWrite",
       file(""),
       {{"measured 0", "gone"},
        {"measured 4", "scannable",
         [](Env& env) {
           env.append("data");
           env.dispatcher.addStringToItemList(env.path);
         }}}},
      {"FileDeletedBeforeItsFirstMeasurement", file("hello"), {{"gone", "gone"}}, remove},
      {"FileDeletedDuringTheFirstSecond", file("hello"), {{"measured 5", "gone", nullptr, remove}}},
      {"FileDeletedWhileItsSizeIsBeingConfirmed",
       file("ab"),
       {{"measured 2", "measured 4", nullptr, grow("cd")}, {"measured 4", "gone", nullptr, remove}}},
      {"PathThatNeverExisted", [](Env& env) { return env.dir.path() + "/never-made"; }, {{"gone", "gone"}}},
      {"OrdinaryFolder",
       [](Env& env) {
         std::string folder = env.dir.path() + "/NewFolder";
         mkdir(folder.c_str(), 0700);
         return folder;
       },
       {{"measured", "gone"}}},
      {"FolderInAVolumesFolderThatIsNoMountPoint",
       [](Env& env) {
         std::string folder = "/mnt/pembrix-queue-plain-" + std::to_string(getpid());
         if (mkdir(folder.c_str(), 0700) == 0) {
           env.foldersToRemove.push_back(folder);
         } else if (errno != EEXIST) {
           return std::string();  // only root may make folders under /mnt
         }
         return folder;
       },
       {{"measured", "gone"}}},
      {"VolumeRoot", makeVolume, {{"measured", "scannable"}}},
      {"VolumeRootGivenWithATrailingSlash",
       [](Env& env) {
         std::string root = makeVolume(env);
         return root.empty() ? root : root + "/";
       },
       {{"measured", "scannable"}}},
      {"LinkToAFileIsMeasuredByItsTarget",
       [](Env& env) {
         std::string target = env.dir.write("target", "hello");
         std::string link = env.dir.path() + "/link";
         EXPECT_EQ(0, symlink(target.c_str(), link.c_str()));
         return link;
       },
       {{"measured 5", "scannable"}}},
      {"LinkWhoseTargetIsMissing",
       [](Env& env) {
         std::string link = env.dir.path() + "/dangling";
         EXPECT_EQ(0, symlink((env.dir.path() + "/missing").c_str(), link.c_str()));
         return link;
       },
       {{"gone", "gone"}}},
      {"LinkToAFolder",
       [](Env& env) {
         std::string link = env.dir.path() + "/folder-link";
         EXPECT_EQ(0, symlink(env.dir.path().c_str(), link.c_str()));
         return link;
       },
       {{"measured", "gone"}}},
      {"AbortWhileWaiting",
       file("hello"),
       {{"measured 5", "gone", nullptr, [](Env& env) { env.dispatcher.abortScans(); }}}},
      {"AbortAfterItBecameReady",
       file("hello"),
       {{"measured 5", "scannable"}, {"gone", "gone", [](Env& env) { env.dispatcher.abortScans(); }}}},
  };
}

class SettleStates : public ::testing::TestWithParam<SettleCase> {};

TEST_P(SettleStates, CyclesTakeThePathThroughItsStates) {
  const SettleCase& c = GetParam();
  Env env;
  env.path = c.setup(env);
  if (env.path.empty()) {
    PEMBRIX_NEEDS_ROOT("a folder or a tmpfs volume under /mnt");
    GTEST_SKIP() << "SKIPPED LOUDLY: could not make a folder or mount a tmpfs volume under /mnt";
  }

  size_t cycle = 0;
  std::vector<std::chrono::milliseconds> waits;
  env.sleeper.onSleep = [&](std::chrono::milliseconds wait) {
    waits.push_back(wait);
    const Cycle& expected = c.cycles[cycle];
    expectPlace(expected.duringSleep, whereIs(env.dispatcher, env.path),
                "during the wait of cycle " + std::to_string(cycle + 1));
    if (expected.inSleep) expected.inSleep(env);
  };

  env.dispatcher.addStringToItemList(env.path);
  if (c.afterAdd) c.afterAdd(env);
  for (cycle = 0; cycle < c.cycles.size(); ++cycle) {
    const Cycle& expected = c.cycles[cycle];
    if (expected.beforeCycle) expected.beforeCycle(env);
    env.dispatcher.runOneCycle();
    expectPlace(expected.after, whereIs(env.dispatcher, env.path), "after cycle " + std::to_string(cycle + 1));
  }

  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(c.cycles.size(), std::chrono::seconds(1)));
  bool scannable = c.cycles.back().after == "scannable";
  EXPECT_EQ(env.dispatcher.scannableCount(), scannable ? 1 : 0);
  std::vector<std::string> batch;
  env.dispatcher.copyFromDispatchToScanner(batch);
  EXPECT_EQ(batch, scannable ? std::vector<std::string>{env.path} : std::vector<std::string>{});
  EXPECT_EQ(env.dispatcher.lengthOfBothItemLists(), 0);
  // Vanished, discarded and aborted paths leave silently.
  EXPECT_EQ(env.log.lines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Queue, SettleStates, ::testing::ValuesIn(settleCases()),
                         [](const auto& info) { return info.param.name; });

// Measuring a name in its open folder gives what measuring the whole path gives.
TEST(QueueMeasurement, ANameInItsOpenFolderMeasuresAsTheWholePath) {
  TempDir dir;
  std::string file = dir.write("file", "hello");
  std::string folder = dir.path() + "/folder";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_EQ(0, symlink(file.c_str(), (dir.path() + "/link").c_str()));
  ASSERT_EQ(0, symlink((dir.path() + "/missing").c_str(), (dir.path() + "/dangling").c_str()));
  ASSERT_EQ(0, symlink(folder.c_str(), (dir.path() + "/folder-link").c_str()));
  std::string unreadable = dir.path() + "/closed";
  ASSERT_EQ(0, mkdir(unreadable.c_str(), 0700));
  dir.write("closed/inner", "abc");
  PathMeasurer measurer;
  OpenFolder open(dir.path());
  ASSERT_TRUE(open.isOpen());
  for (std::string name : {"file", "folder", "link", "dangling", "folder-link", "missing", "closed"}) {
    SCOPED_TRACE(name);
    std::string path = dir.path() + "/" + name;
    FileInfo whole = fileInfo(path), inFolder = measurer.measure(&open, name.c_str(), path);
    EXPECT_EQ(inFolder.exists, whole.exists);
    EXPECT_EQ(inFolder.isDirectory, whole.isDirectory);
    EXPECT_EQ(inFolder.size, whole.size);
  }
  // A folder that cannot be opened: its paths are measured whole.
  OpenFolder gone(dir.path() + "/no-such-folder");
  EXPECT_FALSE(gone.isOpen());
  EXPECT_TRUE(measurer.measure(&gone, "file", file).exists);
  OpenFolder inner(unreadable);
  EXPECT_EQ(measurer.measure(&inner, "inner", unreadable + "/inner").size, 3);
}

TEST(QueueStillGrowing, AFileGrowingPastTheBoundIsScannedWithItsLineAndAgainOnceItStops) {
  TempDir dir;
  FakeLog log;
  FakeSleeper sleeper;
  Dispatcher dispatcher(log, sleeper);
  dispatcher.setStillGrowingBound(std::chrono::minutes(2));
  std::string path = dir.write("growing", "ab");
  auto append = [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; };
  bool growing = true;
  sleeper.onSleep = [&](std::chrono::milliseconds) {
    if (growing) append();
    // A minute passes between cycles.
    sleeper.advance(std::chrono::seconds(59));
  };
  dispatcher.addStringToItemList(path);
  std::vector<std::vector<std::string>> batches;
  for (int cycle = 0; cycle < 6; ++cycle) {
    if (cycle == 4) growing = false;
    dispatcher.runOneCycle();
    std::vector<std::string> batch;
    dispatcher.copyFromDispatchToScanner(batch);
    batches.push_back(batch);
  }
  std::vector<std::vector<std::string>> expected = {{}, {path}, {}, {path}, {path}, {}};
  // Every two minutes of growth (the second and fourth cycle) it is scanned as it is; in the
  // fifth cycle, its first without growth, it is scanned once more and leaves the queue.
  EXPECT_EQ(batches, expected);
  EXPECT_EQ(dispatcher.lengthOfBothItemLists(), 0);
  std::vector<std::string> printed = log.printed();
  ASSERT_EQ(printed.size(), 2u);
  for (const auto& line : printed) {
    EXPECT_NE(line.find(" " + path +
                        ": still growing after 2 minutes, scanned as it is now and again once it stops growing\n"),
              std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace pembrix::test
