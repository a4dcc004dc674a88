// SPDX-License-Identifier: GPL-2.0-or-later
// The companion and the scripting entry on a private session bus: openPrefs with the real
// launcher and the real pembrix-prefs, restartWatchingViaAS called with gdbus, and the buttons of
// the real noEngineWindow.
#include "tests/support/TempDir.h"
#include "controller/PembrixVaktor.h"
#include "platform/Files.h"
#include "platform/linux/AppLauncher.h"
#include "platform/Scripting.h"
#include "platform/Workspace.h"
#include "platform/linux/LinuxServices.h"
#include "platform/linux/QtServices.h"
#include "tests/companion/QtTestEnvironment.h"
#include "tests/support/ControllerFixture.h"
#include "tests/support/FakeRooms.h"
#include "tests/support/TestPlatform.h"

#include <QAbstractButton>
#include <QApplication>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace pembrix::test {
namespace {

// The controller with the real workspace, session bus and scripting entry; the rest are fakes.
class CompanionBusTest : public ::testing::Test {
 protected:
  CompanionBusTest()
      : env(companionEnvironment()),
        workspace(makeWorkspace(tp.log)),
        bus(tp.log),
        scripting(makeScriptingService(tp.log)),
        platform{tp.log,     tp.sleeper,     tp.processes,     tp.ui,      tp.panels, bus,           tp.app,
                 tp.strings, tp.prefs,       tp.notifications, *workspace, tp.mounts, tp.authorizer, tp.dialogs,
                 *scripting, tp.processList, tp.firstStart},
        fakes(platform) {
    tp.ui.immediate = false;
    tp.log.echo = true;
    removeFile(env.stayDownMarker);
  }

  ~CompanionBusTest() override {
    // A test that stops early on a failed ASSERT leaves waiting set while the wait for the
    // companion still uses the controller and the fakes. This body runs before the fields are
    // destroyed, so it holds them until the wait has handed over its result.
    if (waiting) EXPECT_TRUE(waitWithEvents([&] { return tp.ui.runPending() > 0; }, 60));
    // Frees the companion's name for the next test; one of them asserts at its start that nobody
    // owns it.
    stopOwnerOf("org.pembrix.Pembrix");
  }

  // A monitor of the signals the agent posts on the bus.
  std::unique_ptr<TestProcess> monitor(const std::string& member) {
    auto process = std::make_unique<TestProcess>(std::vector<std::string>{
        "dbus-monitor", "--session", "type='signal',interface='org.pembrix.Vaktor',member='" + member + "'"});
    // dbus-monitor names itself on the bus once it listens.
    EXPECT_TRUE(process->waitForOutput("NameAcquired", 10)) << process->output();
    return process;
  }

  std::pair<int, std::string> gdbus(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {
        "gdbus",   "call", "--session", "--dest", "org.pembrix.Vaktor", "--object-path", "/org/pembrix/Vaktor",
        "--method"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The answer comes from this thread's event loop, so it runs while the call waits.
    TestProcess call(argv);
    std::optional<int> status;
    waitWithEvents([&] { return (status = call.waitForExit(0)).has_value(); }, 30);
    return {status.value_or(-1), call.output()};
  }

  CompanionEnvironment& env;
  TestPlatform tp;
  std::unique_ptr<Workspace> workspace;
  QtDesktopBus bus;
  std::unique_ptr<ScriptingService> scripting;
  Platform platform;
  ControllerOverFakes fakes;
  FakeStatusMenu& menu = fakes.menu;
  PembrixVaktor& controller = fakes.controller;
  bool waiting = false;
};

TEST_F(CompanionBusTest, WithTheCompanionRunningOpenPrefsPostsAtOnceAndTheCompanionOpensItsWindow) {
  TestProcess companion({PEMBRIX_PREFS});
  ASSERT_TRUE(waitWithEvents([] { return nameHasOwner("org.pembrix.Pembrix"); })) << companion.output();
  auto posted = monitor("PembrixShouldOpenPrefs");
  int sleeps = 0;
  tp.sleeper.onSleep = [&](std::chrono::milliseconds) { ++sleeps; };

  controller.openPrefs(false);
  // Posted before openPrefs returned: nothing was left to the user-interface thread.
  EXPECT_EQ(tp.ui.runPending(), 0);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(tp.app.beeps, 0);
  EXPECT_TRUE(posted->waitForOutput("string \"PembrixVaktor\"", 10)) << posted->output();
  EXPECT_TRUE(companion.waitForOutput("Opening the preferences window: PembrixVaktor asks for it", 10))
      << companion.output();
  // The launch started a second companion, which handed over to the first and ended.
  EXPECT_TRUE(waitWithEvents([&] {
    return contentsOf(env.companionLog).find("the companion was started again") != std::string::npos ||
           companion.output().find("the companion was started again") != std::string::npos;
  })) << companion.output()
      << contentsOf(env.companionLog);
  EXPECT_EQ(ownerPid("org.pembrix.Pembrix"), companion.pid());
}

TEST_F(CompanionBusTest, OpenPrefsStartsTheCompanionAndWaitsForItOffTheUserInterfaceThread) {
  // With a companion already up, openPrefs would post at once and the wait under test would not
  // happen.
  ASSERT_FALSE(nameHasOwner("org.pembrix.Pembrix"));
  auto posted = monitor("PembrixShouldOpenPrefs");
  // Sleeps for real, because a real process is starting: polls that returned at once could use up
  // all thirty before it owns its name.
  tp.sleeper.onSleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };

  // Set before the call and cleared after runPending has run the result, so that a failed ASSERT
  // in between still makes the destructor wait.
  waiting = true;
  controller.openPrefs(false);
  // The 60 seconds leave room for the full thirty one-second polls, so a companion that fails to
  // come up shows as a beep below and not as a timeout here.
  ASSERT_TRUE(waitWithEvents([&] { return tp.ui.runPending() > 0; }, 60)) << "the wait did not end";
  waiting = false;
  EXPECT_EQ(tp.app.beeps, 0);
  EXPECT_TRUE(nameHasOwner("org.pembrix.Pembrix"));
  EXPECT_TRUE(posted->waitForOutput("string \"PembrixVaktor\"", 10)) << posted->output();
  EXPECT_TRUE(waitWithEvents([&] {
    return contentsOf(env.companionLog).find("PembrixVaktor asks for it") != std::string::npos;
  })) << contentsOf(env.companionLog);
}

TEST_F(CompanionBusTest, ACompanionThatNeverComesUpGivesABeepAfterTheBound) {
  // Must exist before openPrefs launches the companion. The launch itself still succeeds, so it is
  // the wait that runs out.
  std::ofstream(env.stayDownMarker) << "the companion exits at once\n";
  // Filled on the waiting thread and read here after runPending has taken the wait's result, so it
  // needs no lock.
  std::vector<std::chrono::milliseconds> slept;
  // Thirty one-second polls, each shortened for the test.
  tp.sleeper.onSleep = [&](std::chrono::milliseconds duration) {
    slept.push_back(duration);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  waiting = true;
  controller.openPrefs(false);
  ASSERT_TRUE(waitWithEvents([&] { return tp.ui.runPending() > 0; }, 60));
  waiting = false;
  // The durations asked for are compared, not those slept: thirty times 1 s makes the 30-second
  // bound, while the test spends about 30 x 20 ms = 0.6 s in them.
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>(30, std::chrono::seconds(1)));
  EXPECT_EQ(tp.app.beeps, 1);
  EXPECT_EQ(tp.log.count("The companion org.pembrix.Pembrix did not come up within 30 seconds; its "
                         "preferences were not opened"),
            1);
  EXPECT_FALSE(nameHasOwner("org.pembrix.Pembrix"));
}

TEST_F(CompanionBusTest, AnIdWithoutADesktopFileIsNotLaunched) {
  // An id that no desktop file has: the workspace says the launch failed.
  EXPECT_FALSE(workspace->launchApplication("org.pembrix.NoSuchApplication"));
  EXPECT_TRUE(tp.log.contains("No application with the desktop file org.pembrix.NoSuchApplication.desktop"));
  EXPECT_FALSE(workspace->isApplicationActive("org.pembrix.NoSuchApplication"));
}

// Preferences… starts the companion of the agent's own install, never one found elsewhere.
TEST(CompanionOfTheInstall, IsTheOneBesideTheAgentOrTheBuildTreesForTheBuildsAgent) {
  TempDir temp;
  const std::string& t = temp.path();
  temp.write("usr/bin/pembrix-vaktor", "#!/bin/sh\n");
  temp.write("usr/bin/pembrix-prefs", "#!/bin/sh\n");
  temp.write("opt/bin/pembrix-vaktor", "#!/bin/sh\n");
  temp.write("odd/bin/pembrix-prefs", "not a program\n");
  temp.write("build/controller/pembrix-vaktor", "#!/bin/sh\n");
  temp.write("build/tools/pembrix-prefs/pembrix-prefs", "#!/bin/sh\n");
  for (const char* program : {"usr/bin/pembrix-vaktor", "usr/bin/pembrix-prefs", "opt/bin/pembrix-vaktor",
                              "build/controller/pembrix-vaktor", "build/tools/pembrix-prefs/pembrix-prefs"}) {
    ASSERT_EQ(chmod((t + "/" + program).c_str(), 0755), 0);
  }
  const std::string buildAgent = t + "/build/controller/pembrix-vaktor";
  const std::string buildCompanion = t + "/build/tools/pembrix-prefs/pembrix-prefs";
  struct Case {
    const char* what;
    std::string agent;
    std::optional<std::string> companion;
  };
  const std::vector<Case> cases = {
      {"an installed agent: the companion beside it", t + "/usr/bin/pembrix-vaktor", t + "/usr/bin/pembrix-prefs"},
      {"an install without a companion: none, not the build's", t + "/opt/bin/pembrix-vaktor", std::nullopt},
      {"a companion that cannot be run: none", t + "/odd/bin/pembrix-vaktor", std::nullopt},
      {"the build's agent: the build's companion", buildAgent, buildCompanion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(executableOfSameInstall(c.agent, "pembrix-prefs", buildAgent, buildCompanion), c.companion);
  }
}

TEST_F(CompanionBusTest, TheScriptedRestartAnswersOverTheBusAndReadingPropertiesRestartsNothing) {
  controller.setUpCompanionAndScripting();
  ASSERT_TRUE(nameHasOwner("org.pembrix.Vaktor"));

  auto [introspected, definition] = [&] {
    TestProcess introspect(
        {"gdbus", "introspect", "--session", "--dest", "org.pembrix.Vaktor", "--object-path", "/org/pembrix/Vaktor"});
    std::optional<int> status;
    waitWithEvents([&] { return (status = introspect.waitForExit(0)).has_value(); }, 30);
    return std::pair{status.value_or(-1), introspect.output()};
  }();
  ASSERT_EQ(introspected, 0) << definition;
  EXPECT_NE(definition.find("interface org.pembrix.Vaktor"), std::string::npos) << definition;
  EXPECT_NE(definition.find("restartWatchingViaAS(out s answer)"), std::string::npos) << definition;

  auto [status, answer] = gdbus({"org.pembrix.Vaktor.restartWatchingViaAS"});
  EXPECT_EQ(status, 0) << answer;
  EXPECT_EQ(answer, "('Restart Requested',)\n");
  EXPECT_EQ(menu.calls.count("canRestartFromAS"), 1);

  for (const auto& call : std::vector<std::vector<std::string>>{
           {"org.freedesktop.DBus.Properties.GetAll", "org.pembrix.Vaktor"},
           {"org.freedesktop.DBus.Properties.Get", "org.pembrix.Vaktor", "restartWatchingViaAS"}}) {
    // The object has no properties at all: the bus answers with an error or nothing.
    auto [propertyStatus, reply] = gdbus(call);
    EXPECT_TRUE(propertyStatus != 0 || reply == "({},)\n") << "a property answered: " << reply;
  }
  EXPECT_EQ(menu.calls.count("canRestartFromAS"), 1) << "reading properties ran the restart";
}

TEST_F(CompanionBusTest, NoEngineWindowsButtonsRunTheirActions) {
  QtPanels panels(tp.log, std::string(PEMBRIX_SOURCE_DIR) + "/resources/ui");
  std::vector<std::string> pressed;
  // Connected before the panel is loaded, and after.
  panels.onButton("noEngineWindow", "openPrefsButton", [&] { pressed.push_back("openPrefs"); });
  panels.displayDialog("noEngineWindow");
  QWidget* window = panels.panel("noEngineWindow");
  ASSERT_NE(window, nullptr);
  panels.onButton("noEngineWindow", "openAppFromErrorButton", [&] { pressed.push_back("openAppFromError"); });

  // ASSERT_NE returns from this lambda alone: a missing button fails the test without a null
  // pointer being clicked, and the test goes on to the next step.
  auto click = [&](const char* name) {
    auto* button = window->findChild<QAbstractButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    button->click();
  };
  click("openPrefsButton");
  click("openAppFromErrorButton");
  // Both ways of connecting work: the first entry comes from the action set before the panel was
  // loaded, the second from the one set after.
  EXPECT_EQ(pressed, (std::vector<std::string>{"openPrefs", "openAppFromError"}));

  // A later action replaces the earlier one; one press runs it once.
  panels.onButton("noEngineWindow", "openPrefsButton", [&] { pressed.push_back("openPrefs again"); });
  click("openPrefsButton");
  EXPECT_EQ(pressed.back(), "openPrefs again");
  // Two earlier presses plus this one make 3; had the replaced action run as well, there would be
  // 4.
  EXPECT_EQ(pressed.size(), 3u);

  // A name that the panel lacks is reported in the log, and the call returns normally.
  panels.onButton("noEngineWindow", "noSuchButton", [] {});
  EXPECT_TRUE(tp.log.contains("The panel noEngineWindow has no button noSuchButton"));
}

}  // namespace
}  // namespace pembrix::test
