// SPDX-License-Identifier: GPL-2.0-or-later
// The agent as a user starts it: its own home and XDG folders, the offscreen platform and a
// private session bus.
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"

#include "platform/Files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace pembrix::test {
namespace {

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    env = {{"HOME", temp.path()},
           {"XDG_CONFIG_HOME", temp.path() + "/config"},
           {"XDG_DATA_HOME", temp.path() + "/data"},
           {"XDG_STATE_HOME", temp.path() + "/state"},
           {"XDG_RUNTIME_DIR", ""},
           {"TMPDIR", temp.path() + "/tmp"},
           {"DISPLAY", ""},
           {"WAYLAND_DISPLAY", ""},
           {"QT_QPA_PLATFORM", "offscreen"},
           {"PEMBRIX_JOURNAL_SOCKET", ""},  // none: the test's lines stay out of the machine's journal
           {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + temp.path() + "/no-system-bus"}};
    createDirectories(temp.path() + "/tmp", 0700);
    scanLog = temp.path() + "/state/pembrix/pembrix-scan.log";
    consoleLog = temp.path() + "/state/pembrix/PembrixVaktorConsole.log";
  }

  // Goes out on the fixture's own bus, so an agent launched with another bus address does not
  // receive it.
  void sendSignal(const std::string& name) {
    auto [status, out] = bus.run({"dbus-send", "--session", "--type=signal", "/org/pembrix/Vaktor",
                                  "org.pembrix.Vaktor." + name, "string:PembrixVaktor"});
    ASSERT_EQ(status, 0) << out;
  }

  // The agent observes the bus once it has launched; until then a signal finds no listener.
  void restartUntilLogged(TestProcess& agent) {
    ASSERT_TRUE(waitFor(
        [&] {
          sendSignal("PembrixVaktorShouldRestart");
          return waitFor([&] { return contentsOf(scanLog).find("restartWatcher") != std::string::npos; }, 0.3);
        },
        30))
        << contentsOf(scanLog) << agent.output();
  }

  TempDir temp;
  SessionBus bus;
  std::map<std::string, std::string> env;
  std::string scanLog, consoleLog;
};

TEST_F(StartupTest, AnnouncesOnTheConsoleThenAppendsToTheScanLogAndQuitsOnRequest) {
  createDirectories(temp.path() + "/state/pembrix", 0700);
  std::ofstream(scanLog) << "an earlier run's line\n";

  TestProcess monitor(
      {"dbus-monitor", "--session", "type='signal',interface='org.pembrix.Vaktor',member='PembrixVaktorHasQuit'"},
      {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  TestProcess agent({PEMBRIX_AGENT}, env);
  ASSERT_TRUE(agent.waitForOutput("All console output now going to " + consoleLog + "; the scan log is " + scanLog, 20))
      << agent.output();

  restartUntilLogged(agent);
  std::string log = contentsOf(scanLog);
  EXPECT_EQ(log.rfind("an earlier run's line\n", 0), 0u) << "the scan log was not appended to";
  // Later lines go to the scan log, not to the console.
  EXPECT_EQ(agent.output().find("restartWatcher"), std::string::npos);

  sendSignal("PembrixVaktorShouldQuit");
  auto status = agent.waitForExit(30);
  ASSERT_TRUE(status.has_value()) << "the agent did not quit";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(monitor.waitForOutput("PembrixVaktorHasQuit", 10)) << monitor.output();
}

// Qt's words (the offscreen platform has no tray and says so) go to the console log, stamped and
// named; the scan log holds the agent's stamped lines only.
TEST_F(StartupTest, QtsWordsGoToTheConsoleLogAndTheScanLogHoldsOnlyStampedLines) {
  TestProcess agent({PEMBRIX_AGENT}, env);
  restartUntilLogged(agent);
  const std::regex namedLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} pembrix-vaktor\[\d+\] [^ ]+: .*)");
  ASSERT_TRUE(waitFor([&] { return contentsOf(consoleLog).find("] Qt: ") != std::string::npos; }, 20))
      << "--- console log:\n"
      << contentsOf(consoleLog) << "--- scan log:\n"
      << contentsOf(scanLog);
  std::istringstream console(contentsOf(consoleLog));
  for (std::string line; std::getline(console, line);) EXPECT_TRUE(std::regex_match(line, namedLine)) << line;

  sendSignal("PembrixVaktorShouldQuit");
  ASSERT_TRUE(agent.waitForExit(30).has_value()) << "the agent did not quit";
  const std::string log = contentsOf(scanLog);
  EXPECT_EQ(log.find("Qt"), std::string::npos) << log;
  const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3} pembrix-vaktor\[\d+\])? \S.*)");
  std::istringstream lines(log);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  EXPECT_GT(count, 2u) << log;
  EXPECT_EQ(log.back(), '\n');
}

TEST_F(StartupTest, KeepsRunningWhenTheScanLogCannotBeOpened) {
  // A file where the log folder should be: no scan log can be made.
  createDirectories(temp.path() + "/state", 0700);
  std::ofstream(temp.path() + "/state/pembrix") << "in the way\n";
  TestProcess agent({PEMBRIX_AGENT}, env);
  ASSERT_TRUE(agent.waitForOutput("Cannot open the scan log", 20)) << agent.output();
  // Its console output stays on the console, and it still obeys the companion.
  ASSERT_TRUE(waitFor(
      [&] {
        sendSignal("PembrixVaktorShouldRestart");
        return agent.waitForOutput("restartWatcher", 0.3);
      },
      30))
      << agent.output();
  sendSignal("PembrixVaktorShouldQuit");
  auto status = agent.waitForExit(30);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST_F(StartupTest, TerminationSignalQuitsLikeTheCompanionsRequest) {
  TestProcess monitor(
      {"dbus-monitor", "--session", "type='signal',interface='org.pembrix.Vaktor',member='PembrixVaktorHasQuit'"},
      {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  TestProcess agent({PEMBRIX_AGENT}, env);
  restartUntilLogged(agent);
  agent.signal(SIGTERM);
  auto status = agent.waitForExit(30);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(monitor.waitForOutput("PembrixVaktorHasQuit", 10)) << monitor.output();
}

TEST_F(StartupTest, EndsInOrderWhenTheSessionBusGoesAway) {
  auto ownBus = std::make_unique<SessionBus>();
  env["DBUS_SESSION_BUS_ADDRESS"] = ownBus->address();
  TestProcess agent({PEMBRIX_AGENT}, env);
  ASSERT_TRUE(agent.waitForOutput("All console output now going to", 20)) << agent.output();
  ASSERT_TRUE(waitFor([&] { return contentsOf(scanLog).find("clamd") != std::string::npos; }, 30))
      << contentsOf(scanLog);
  ownBus.reset();  // the session ends
  auto status = agent.waitForExit(30);
  ASSERT_TRUE(status.has_value()) << "the agent outlived its session\n" << contentsOf(scanLog);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(contentsOf(scanLog).find("The session bus has gone away"), std::string::npos) << contentsOf(scanLog);
}

TEST_F(StartupTest, ARelaunchedAgentWaitsUntilTheOldOneHasEnded) {
  TestProcess old({PEMBRIX_AGENT}, env);
  restartUntilLogged(old);
  TestProcess relaunched({PEMBRIX_AGENT, "--relaunched"}, env);
  // While the old one runs, the new one waits for it, before its first line.
  sendSignal("PembrixVaktorShouldRestart");
  ASSERT_TRUE(waitFor(
      [&] {
        std::string log = contentsOf(scanLog);
        return log.find("restartWatcher") != log.rfind("restartWatcher");
      },
      30))
      << contentsOf(scanLog);
  EXPECT_EQ(relaunched.output().find("All console output"), std::string::npos) << relaunched.output();
  EXPECT_FALSE(relaunched.waitForExit(0.1).has_value());

  old.signal(SIGTERM);
  auto status = old.waitForExit(30);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(relaunched.waitForOutput("All console output now going to " + consoleLog, 30)) << relaunched.output();
  relaunched.signal(SIGTERM);
  status = relaunched.waitForExit(30);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace pembrix::test
