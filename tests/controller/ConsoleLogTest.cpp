// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's two logs, through the agent's own application and workspace on Qt's offscreen
// platform: what Qt and the programs the agent starts print goes to the console log, stamped and
// named; the scan log keeps its own, stamped lines only.
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/Workspace.h"
#include "platform/linux/AgentApplication.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

namespace pembrix::test {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::regex kStamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^ \[]+\[\d+\] .*)");

TEST(ConsoleLog, QtsWarningAndAFailedXdgOpenGoToTheConsoleLogStampedAndNamed) {
  if (access("/usr/bin/xdg-open", X_OK) != 0) {
    if (inCi()) FAIL() << "needs xdg-open (xdg-utils, in scripts/debian-packages.txt)";
    GTEST_SKIP() << "needs xdg-open (xdg-utils)";
  }
  TempDir temp;
  SessionBus bus(false);
  const std::string scanLog = temp.path() + "/pembrix-scan.log", consoleLog = temp.path() + "/console.log";
  const std::string missing = temp.path() + "/no such file.log";

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("HOME", temp.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp.path() + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (temp.path() + "/state").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    std::string error;
    if (!openLogs(scanLog, consoleLog, &error)) _exit(2);
    processLog().log("a line of the agent's own");
    int argc = 1;
    char name[] = "pembrix-vaktor";
    char* argv[] = {name, nullptr};
    AgentApplication application(argc, argv);
    qWarning("a warning of Qt's own");
    if (!application.platform().workspace.openPath(missing)) _exit(3);
    // The failure is told once xdg-open has ended.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (contentsOf(consoleLog).find("could not open") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) _exit(4);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string console = contentsOf(consoleLog), scan = contentsOf(scanLog);
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2 no logs, 3 xdg-open not started, 4 no failure told\n" << console;

  EXPECT_TRUE(std::regex_search(console, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} \S+\[\d+\] Qt: a warning of Qt's own\n)")))
      << console;
  // xdg-open's own words, as it printed them, and the agent's account of its failure.
  EXPECT_NE(console.find("xdg-open: file '" + missing + "' does not exist"), std::string::npos) << console;
  EXPECT_TRUE(std::regex_search(console, std::regex(R"(\] xdg-open\[\d+\]: could not open )" + temp.path() +
                                                    R"(/no such file\.log \(exit status 2\)\n)")))
      << console;

  EXPECT_NE(scan.find("a line of the agent's own"), std::string::npos) << scan;
  EXPECT_EQ(scan.find("Qt"), std::string::npos) << scan;
  EXPECT_EQ(scan.find("xdg-open"), std::string::npos) << scan;
  for (const auto& line : linesOf(scan)) EXPECT_TRUE(std::regex_match(line, kStamped)) << line;
}

// Children the agent waits for have their error stream read line by line into the console log,
// each line stamped and named after the child, none of it in the scan log.
TEST(ConsoleLog, AChildsErrorStreamIsStampedLineByLineWithItsNameAndPid) {
  TempDir temp;
  const std::string scanLog = temp.path() + "/pembrix-scan.log", consoleLog = temp.path() + "/console.log";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    if (!openLogs(scanLog, consoleLog, &error)) _exit(2);
    ProgramResult run =
        runProgram(realProcessLauncher(), "/bin/sh",
                   {"-c", "echo to-the-pipe; printf 'first\\nsecond\\033[2J\\nno line feed' >&2; exit 0"});
    if (!run.started || run.output != "to-the-pipe\n") _exit(3);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (contentsOf(consoleLog).find("no line feed") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) _exit(4);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string console = contentsOf(consoleLog);
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2 no logs, 3 not run, 4 not relayed\n" << console;
  std::vector<std::string> lines = linesOf(console);
  ASSERT_EQ(lines.size(), 3u) << console;
  const std::regex named(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+\[\d+\] sh\[(\d+)\]: (.*))");
  std::vector<std::string> words;
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, named)) << line;
    words.push_back(match[2]);
  }
  EXPECT_EQ(words, (std::vector<std::string>{"first", "second?[2J", "no line feed"}));
  EXPECT_EQ(contentsOf(scanLog), "");
}

}  // namespace
}  // namespace pembrix::test
