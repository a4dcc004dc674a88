// SPDX-License-Identifier: GPL-2.0-or-later
// The scan log's writer on a file system that fills up: what cannot be written waits in memory,
// in order, up to its bound; the rest is counted, and nothing is torn. Needs root for a tmpfs.
#include "platform/Files.h"
#include "platform/Log.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <sstream>

namespace pembrix::test {
namespace {

TEST(ScanLog, LinesThatCannotBeWrittenWaitUpToTheBoundAndTheRestAreCounted) {
  PEMBRIX_NEEDS_ROOT("a tmpfs that fills up");
  TempDir temp;
  TestMount small(temp.path() + "/log");
  ASSERT_TRUE(small.mounted()) << small.error();
  const std::string logPath = small.point() + "/pembrix-scan.log", filler = small.point() + "/filler";
  constexpr int kLines = 12000;  // more than a page of the log and the bound together

  // The process's own log is the one under test: a child of this test, pointed at the tmpfs.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    if (!openLogs(logPath, temp.path() + "/console.log", &error)) _exit(2);
    Log& log = processLog();
    int reports = 0;
    log.whenUnwritable([&](const std::string& reason) { reports += reason == "No space left on device"; });
    log.printOut("first\n");
    if (!fillUp(filler)) _exit(3);
    for (int i = 0; i < kLines; ++i) log.printOut("held " + std::to_string(i) + "\n");
    if (unlink(filler.c_str()) != 0) _exit(4);
    log.printOut("after\n");
    _exit(reports == 1 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2 no log, 3 not full, 4 no unlink, 5 not told once";

  std::string text = contentsOf(logPath);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream lines(text);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all.front(), "first");
  EXPECT_EQ(all.back(), "after");
  // Every result that was kept is there once, in order, with none missing in between.
  int next = 0;
  size_t notices = 0, summaries = 0;
  std::smatch match;
  static const std::regex summary(
      R"(The scan log can be written again: (\d+) lines held in memory meanwhile are written above; (\d+) later lines were dropped$)");
  int held = -1, dropped = -1;
  for (size_t i = 1; i + 1 < all.size(); ++i) {
    const std::string& line = all[i];
    if (line == "held " + std::to_string(next)) {
      ++next;
    } else if (line.find(
                   "The scan log cannot be written: No space left on device; holding up to 10000 lines in memory") !=
               std::string::npos) {
      ++notices;
    } else if (std::regex_search(line, match, summary)) {
      ++summaries;
      held = std::stoi(match[1]);
      dropped = std::stoi(match[2]);
    } else {
      ADD_FAILURE() << "unexpected line " << i << ": " << line;
      break;
    }
  }
  EXPECT_EQ(notices, 1u);
  EXPECT_EQ(summaries, 1u);
  EXPECT_EQ(held, 10000) << "the bound, the notice included";
  EXPECT_EQ(next + dropped, kLines) << "kept and dropped make up every line";
  EXPECT_GT(dropped, 0);
}

}  // namespace
}  // namespace pembrix::test
