// SPDX-License-Identifier: GPL-2.0-or-later
// The queue's ways to readiness with a lease service whose answers the test sets: a closed file
// with no writer left is ready at once, one still open for writing is never called stable, and
// wherever the lease cannot tell, or the preference is off, the file takes the stability wait.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/Dispatcher.h"
#include "tests/queue/QueueTestSupport.h"
#include "tests/support/FakeFileLeases.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"

namespace pembrix::test {
namespace {

using std::chrono::milliseconds;
constexpr WriterCheck kNone = WriterCheck::noWriter;
constexpr WriterCheck kOpen = WriterCheck::writerOpen;
constexpr WriterCheck kUnknown = WriterCheck::cannotTell;

// One step of the dispatcher after `after` of time, with the lease answering `lease` from then
// on; then the path stands at `place`.
struct Step {
  milliseconds after;
  WriterCheck lease;
  std::string place;
};

struct RoadCase {
  const char* name;
  ReadyWhen when;
  bool scanOnLastClose;
  std::string content;
  std::vector<Step> steps;
  int asked;                  // times the lease was asked, over all steps
  std::string printedLine{};  // a scan line the queue printed, if any
  std::chrono::minutes bound = Dispatcher::kDefaultStillGrowingBound;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class LeaseRoads : public ::testing::TestWithParam<RoadCase> {};

TEST_P(LeaseRoads, EachAnswerTakesItsRoad) {
  const RoadCase& c = GetParam();
  TempDir dir;
  FakeLog log;
  FakeSleeper sleeper;
  PathMeasurer measurer;
  FakeFileLeases leases;
  Dispatcher dispatcher(log, sleeper, measurer, leases);
  dispatcher.setScanOnLastClose(c.scanOnLastClose);
  dispatcher.setStillGrowingBound(c.bound);
  std::string path = dir.write("item", c.content);
  dispatcher.addStringToItemList(path, c.when);
  int i = 0;
  for (const Step& step : c.steps) {
    sleeper.advance(step.after);
    leases.answer(path, step.lease);
    dispatcher.runOneStep();
    EXPECT_EQ(whereIs(dispatcher, path), step.place) << "after step " << i;
    ++i;
  }
  EXPECT_EQ(leases.timesAsked(path), c.asked);
  if (!c.printedLine.empty()) {
    bool printed = false;
    for (const auto& line : log.printed()) printed = printed || line.find(c.printedLine) != std::string::npos;
    EXPECT_TRUE(printed) << "no scan line says \"" << c.printedLine << "\"";
  }
}

const milliseconds kNow{0};
const milliseconds kWait{1000};

INSTANTIATE_TEST_SUITE_P(Queue, LeaseRoads,
                         ::testing::Values(RoadCase{"ClosedWithNoWriterLeftIsReadyAtOnce",
                                                    ReadyWhen::writerClosed,
                                                    true,
                                                    "hello",
                                                    {{kNow, kNone, "scannable"}},
                                                    1},
                                           RoadCase{"ClosedButStillOpenForWritingWaitsUntilTheLastWriterCloses",
                                                    ReadyWhen::writerClosed,
                                                    true,
                                                    "hello",
                                                    {{kNow, kOpen, "measured 5"},
                                                     {kWait, kOpen, "measured 5"},
                                                     {kWait * 5, kOpen, "measured 5"},
                                                     {kWait, kNone, "scannable"}},
                                                    4},
                                           RoadCase{"ClosedButTheLeaseCannotTellTakesTheWait",
                                                    ReadyWhen::writerClosed,
                                                    true,
                                                    "hello",
                                                    {{kNow, kUnknown, "measured 5"},
                                                     {milliseconds(500), kUnknown, "measured 5"},
                                                     {milliseconds(500), kUnknown, "scannable"}},
                                                    2},
                                           RoadCase{"AnEmptyClosedFileIsNotAskedAndLeavesAfterTheWait",
                                                    ReadyWhen::writerClosed,
                                                    true,
                                                    "",
                                                    {{kNow, kNone, "measured 0"}, {kWait, kNone, "gone"}},
                                                    0},
                                           RoadCase{"CatchUpPathIsAskedOnlyOnceItsSizeStood",
                                                    ReadyWhen::sizeStable,
                                                    true,
                                                    "hello",
                                                    {{kNow, kNone, "measured 5"},
                                                     {milliseconds(999), kNone, "measured 5"},
                                                     {milliseconds(1), kNone, "scannable"}},
                                                    1},
                                           RoadCase{"CatchUpPathStillOpenForWritingIsNotStable",
                                                    ReadyWhen::sizeStable,
                                                    true,
                                                    "hello",
                                                    {{kNow, kOpen, "measured 5"},
                                                     {kWait, kOpen, "measured 5"},
                                                     {kWait, kOpen, "measured 5"},
                                                     {kWait, kNone, "scannable"}},
                                                    3},
                                           RoadCase{"StillOpenPastTheBoundIsScannedAsItIsAndSaysWhy",
                                                    ReadyWhen::writerClosed,
                                                    true,
                                                    "hello",
                                                    {{kNow, kOpen, "measured 5"},
                                                     {std::chrono::minutes(1), kOpen, "measured 5"}},
                                                    2,
                                                    "still open for writing after 1 minutes",
                                                    std::chrono::minutes(1)},
                                           RoadCase{"PreferenceOffTakesThePlainWaitAndNeverAsks",
                                                    ReadyWhen::writerClosed,
                                                    false,
                                                    "hello",
                                                    {{kNow, kOpen, "measured 5"}, {kWait, kOpen, "scannable"}},
                                                    0},
                                           RoadCase{"AskedForByTheUserIsReadyAtOnceWithoutAsking",
                                                    ReadyWhen::atOnce,
                                                    true,
                                                    "hello",
                                                    {{kNow, kOpen, "scannable"}},
                                                    0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A path already settling on the stability wait that a writer's close reports again is ready at
// its next measurement once no writer is left, though its size changed since.
TEST(LeaseRoadsAgain, AClosedFileReportedAgainTakesTheEarlierRoad) {
  TempDir dir;
  FakeLog log;
  FakeSleeper sleeper;
  PathMeasurer measurer;
  FakeFileLeases leases;
  Dispatcher dispatcher(log, sleeper, measurer, leases);
  std::string path = dir.write("item", "ab");
  leases.answer(path, kOpen);
  dispatcher.addStringToItemList(path, ReadyWhen::sizeStable);
  dispatcher.runOneStep();
  ASSERT_EQ(whereIs(dispatcher, path), "measured 2");
  dir.write("item", "abcd");
  leases.answer(path, kNone);
  dispatcher.addStringToItemList(path, ReadyWhen::writerClosed);
  sleeper.advance(kWait);
  dispatcher.runOneStep();
  EXPECT_EQ(whereIs(dispatcher, path), "scannable");
}

}  // namespace
}  // namespace pembrix::test

namespace pembrix::test {
namespace {

// With the kernel's leases: a FIFO is never opened in a way that waits for a writer, and a link
// is not followed by the lease, so it takes the stability wait; neither holds up a file beside it.
TEST(LeaseRoadsOnRealFiles, AFifoOrALinkGivenAsAPathNeverHoldsUpTheQueue) {
  TempDir dir;
  FakeLog log;
  FakeSleeper sleeper;
  Dispatcher dispatcher(log, sleeper);
  std::string fifo = dir.path() + "/fifo", link = dir.path() + "/link";
  std::string target = dir.write("target", "hello"), plain = dir.write("plain", "hello");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  for (const auto& path : {fifo, link, plain}) dispatcher.addStringToItemList(path, ReadyWhen::writerClosed);
  dispatcher.runOneStep();
  EXPECT_EQ(whereIs(dispatcher, plain), "scannable");
  EXPECT_EQ(whereIs(dispatcher, fifo), "measured 0");
  EXPECT_EQ(whereIs(dispatcher, link), "measured 5");
  sleeper.advance(std::chrono::seconds(1));
  dispatcher.runOneStep();
  EXPECT_EQ(whereIs(dispatcher, fifo), "gone");
  EXPECT_EQ(whereIs(dispatcher, link), "scannable");
}

}  // namespace
}  // namespace pembrix::test
