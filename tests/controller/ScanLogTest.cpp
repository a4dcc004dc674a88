// SPDX-License-Identifier: GPL-2.0-or-later
// The scan log's writer on a file system that fills up: what cannot be written waits in memory,
// in order, up to its bound; the rest is counted, and nothing is torn. Needs root for a tmpfs.
#include "platform/Files.h"
#include "platform/Log.h"
#include "text/ScanLogLine.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>
#include <regex>
#include <sstream>

extern char** environ;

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

// A burst of results from four threads, with Qt's kind of words on the console log between them,
// under a 1 MiB limit with three generations kept: each log rotates between whole lines, each
// result is in the scan log or one of its generations exactly once, and a child started after a
// rotation writes into the new console log (and never sees the scan log's descriptor).
TEST(ScanLog, ABurstRotatesBothLogsBetweenWholeLinesAndKeepsEveryResultOnce) {
  TempDir temp;
  const std::string scanLog = temp.path() + "/pembrix-scan.log", consoleLog = temp.path() + "/console.log";
  constexpr int kThreads = 4, kPerThread = 5000;
  const std::string padding(120, 'p');  // about 3 MiB of results: three or so rotations
  auto pathOf = [&](int thread, int i) {
    return "/home/ann/" + padding + "/t" + std::to_string(thread) + "-" + std::to_string(i) + ".txt";
  };

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    if (!openLogs(scanLog, consoleLog, &error)) _exit(2);
    Log& log = processLog();
    LogSettings settings;
    settings.rotateBytes = 1024 * 1024;
    settings.generations = 3;
    log.configure(settings);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          printScanLine(log, scanLogStamp(), pathOf(t, i), "OK", LineKind::clean);
          if (i % 2 == 0) log.console("Qt", "a warning of Qt's own, number " + std::to_string(i) + " " + padding);
        }
      });
    }
    for (auto& writer : writers) writer.join();
    pid_t pid = 0;
    char sh[] = "/bin/sh", dashC[] = "-c";
    char script[] = "echo the child after the rotation >&2; ls -l /proc/$$/fd >&2";
    char* argv[] = {sh, dashC, script, nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) _exit(3);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || status != 0) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2 no logs, 3 no child, 4 the child failed";

  // The scan log and its three generations, and no fourth.
  std::map<std::string, int> seen;
  const std::regex result(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (/home/ann/p+/t\d-\d+\.txt): OK)");
  size_t files = 0;
  for (const std::string& name : {scanLog, scanLog + ".1", scanLog + ".2", scanLog + ".3"}) {
    if (!fileInfo(name).exists) continue;
    ++files;
    const std::string text = contentsOf(name);
    EXPECT_LE(text.size(), 1024u * 1024u) << name;
    EXPECT_EQ(text.back(), '\n') << name;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_match(line, match, result)) {
        ++seen[match[1]];
      } else {
        ADD_FAILURE() << "a torn or foreign line in " << name << ": " << line;
      }
    }
  }
  EXPECT_FALSE(fileInfo(scanLog + ".4").exists);
  EXPECT_GE(files, 3u) << "the burst was meant to rotate the scan log more than once";
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      auto it = seen.find(pathOf(t, i));
      ASSERT_TRUE(it != seen.end() && it->second == 1)
          << pathOf(t, i) << " is there " << (it == seen.end() ? 0 : it->second) << " times";
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));

  // The console log rotated too; the child wrote into the new one.
  ASSERT_TRUE(fileInfo(consoleLog + ".1").exists);
  const std::string console = contentsOf(consoleLog);
  EXPECT_NE(console.find("the child after the rotation\n"), std::string::npos) << console.substr(0, 2000);
  EXPECT_EQ(contentsOf(consoleLog + ".1").find("the child after the rotation"), std::string::npos);
  EXPECT_EQ(console.find("pembrix-scan.log"), std::string::npos) << "the child inherited the scan log";
  EXPECT_NE(console.find(" 2 -> " + consoleLog + "\n"), std::string::npos) << "its descriptor 2 is the new file";
  EXPECT_LE(contentsOf(consoleLog + ".1").size(), 1024u * 1024u);
}

}  // namespace
}  // namespace pembrix::test
