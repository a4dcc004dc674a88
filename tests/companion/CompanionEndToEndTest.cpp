// SPDX-License-Identifier: GPL-2.0-or-later
// The agent and its companion end to end: the real agent (offscreen, watching with the real
// gfslogger and a private clamd with the test signatures) on the private session bus. A script's
// restartWatchingViaAS restarts only while the agent watches; a save in the companion's window
// makes the agent watch the new folder. Needs root, as CI has.
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"
#include "platform/Files.h"
#include "tests/companion/QtTestEnvironment.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/TestEnvironment.h"
#include "tools/pembrix-prefs/CompanionBus.h"
#include "tools/pembrix-prefs/PrefsWindow.h"

#include <QDBusConnection>

#include <QLabel>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace pembrix::test {
namespace {

int occurrences(const std::string& text, const std::string& fragment) {
  int count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

class CompanionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("gfslogger on fanotify");
    const std::string root = temp.path();
    home = root + "/home";
    watchedA = home + "/A";
    watchedB = home + "/B";
    for (const std::string& folder : {watchedA, watchedB, root + "/config/pembrix", root + "/state", root + "/tmp"}) {
      createDirectories(folder, 0700);
    }
    document = root + "/config/pembrix/org.pembrix.Pembrix.json";
    scanLog = root + "/state/pembrix/pembrix-scan.log";
    clamd = std::make_unique<PrivateClamd>(root);
    env = {{"HOME", home},
           {"XDG_CONFIG_HOME", root + "/config"},
           {"XDG_DATA_HOME", home + "/.local/share"},
           {"XDG_STATE_HOME", root + "/state"},
           {"XDG_RUNTIME_DIR", ""},
           {"TMPDIR", root + "/tmp"},
           {"QT_QPA_PLATFORM", "offscreen"},
           {"PEMBRIX_RESOURCES", ""},
           {"PEMBRIX_JOURNAL_SOCKET", ""},  // none: the test's lines stay out of the machine's journal
           {"DBUS_SESSION_BUS_ADDRESS", companionEnvironment().bus.address()},
           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root + "/no-system-bus"}};
  }

  void TearDown() override {
    if (agent) {
      companionEnvironment().bus.run({"dbus-send", "--session", "--type=signal", "/org/pembrix/Vaktor",
                                      "org.pembrix.Vaktor.PembrixVaktorShouldQuit", "string:PembrixVaktor"});
      if (!agent->waitForExit(20)) agent->signal(SIGKILL);
      EXPECT_TRUE(waitWithEvents([] { return !nameHasOwner("org.pembrix.Vaktor"); }));
    }
  }

  void writePrefs(const nlohmann::json& prefs) { std::ofstream(document) << prefs.dump(2); }

  nlohmann::json prefsWatching(const std::string& folder) const {
    return {{"PathToClamav", clamd->folder()},
            {"VaktorFolderArray", nlohmann::json::array({{{"pathName", folder}, {"WatchSubdirs", true}}})}};
  }

  void startAgent() {
    agent = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, env);
    ASSERT_TRUE(waitWithEvents([] { return nameHasOwner("org.pembrix.Vaktor"); }, 30))
        << "the agent offers no scripting entry" << describe();
  }

  std::string log() const { return contentsOf(scanLog); }
  std::string describe() {
    return "\n--- scan log:\n" + log() + "\n--- console:\n" + (agent ? agent->output() : "") +
           "\n--- the agent now:\n" + (agent ? processReport(agent->pid()) : "(no agent)\n");
  }

  // Writes clean probe files into `folder` until the scan log shows one scanned.
  bool waitUntilScanning(const std::string& folder, double seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      std::string probe = folder + "/probe-" + std::to_string(i) + ".txt";
      std::ofstream(probe) << "clean probe\n";
      if (waitWithEvents([&] { return log().find(probe + ": OK") != std::string::npos; }, 3)) return true;
    }
    return false;
  }

  std::string scriptedRestart() {
    auto [status, answer] =
        companionEnvironment().bus.run({"gdbus", "call", "--session", "--dest", "org.pembrix.Vaktor", "--object-path",
                                        "/org/pembrix/Vaktor", "--method", "org.pembrix.Vaktor.restartWatchingViaAS"});
    EXPECT_EQ(status, 0) << answer;
    return answer;
  }

  TempDir temp;
  std::string home, watchedA, watchedB, document, scanLog;
  std::unique_ptr<PrivateClamd> clamd;
  std::map<std::string, std::string> env;
  std::unique_ptr<TestProcess> agent;
};

TEST_F(CompanionEndToEnd, AScriptedRestartRunsOnlyWhileTheAgentWatches) {
  // No folder to watch yet: the menu stays in its stopped state, the restart item disabled.
  writePrefs({{"PathToClamav", clamd->folder()}, {"VaktorFolderArray", nlohmann::json::array()}});
  startAgent();
  EXPECT_EQ(scriptedRestart(), "('Not restarted: no folder is being watched',)\n");
  // The method answers after the restart would have run.
  EXPECT_EQ(occurrences(log(), "restartWatcher"), 0) << describe();

  // The companion's restart request once a folder is set, then a script's request while watching.
  writePrefs(prefsWatching(watchedA));
  companionEnvironment().bus.run({"dbus-send", "--session", "--type=signal", "/org/pembrix/Pembrix",
                                  "org.pembrix.Vaktor.PembrixVaktorShouldRestart", "string:PembrixVaktor"});
  ASSERT_TRUE(waitUntilScanning(watchedA)) << describe();
  ASSERT_EQ(occurrences(log(), "restartWatcher"), 1) << describe();
  // The probe's scan keeps the menu busy (restart disabled) for at least one animation pass, so
  // the script asks until the menu is back in its watching state.
  bool restarted = waitFor(
      [&] {
        const std::string answer = scriptedRestart();
        if (answer.rfind("('Not restarted: ", 0) == 0) return false;  // still busy, and it says so
        EXPECT_EQ(answer, "('Restart Requested',)\n");
        return waitWithEvents([&] { return occurrences(log(), "restartWatcher") == 2; }, 1.5);
      },
      30);
  EXPECT_TRUE(restarted) << describe();
  EXPECT_TRUE(waitUntilScanning(watchedA)) << describe();
}

TEST_F(CompanionEndToEnd, AFolderAddedAndSavedInTheCompanionIsWatched) {
  writePrefs(prefsWatching(watchedA));
  startAgent();
  ASSERT_TRUE(waitUntilScanning(watchedA)) << describe();

  // The companion's own window and bus presence, run here as the user would run pembrix-prefs.
  prefs::CompanionBus* bus = nullptr;
  prefs::PrefsWindow window(document, {});
  window.setAgentRestart([&] { return bus->askAgentToRestart(); });
  prefs::CompanionBus companionBus([&] { window.openPrefs(); });
  bus = &companionBus;
  ASSERT_EQ(companionBus.start(), prefs::CompanionBus::Start::owner);
  window.addFolder(QString::fromStdString(watchedB), true);
  // The running agent's own answer: while the probe's scan keeps its menu busy it says why it
  // does not restart, and the save says that the settings wait; once idle it restarts.
  QLabel* status = window.findChild<QLabel*>("statusLabel");
  ASSERT_NE(status, nullptr);
  const std::string refused = "Saved. PembrixVaktor answered \"Not restarted: ";
  const std::string restarted =
      "Saved. PembrixVaktor answered \"Restart Requested\": it starts watching again with these settings.";
  EXPECT_TRUE(waitWithEvents(
      [&] {
        EXPECT_TRUE(window.save());
        const std::string text = status->text().toStdString();
        EXPECT_TRUE(text == restarted || text.rfind(refused, 0) == 0) << text;
        return text == restarted;
      },
      30))
      << status->text().toStdString() << describe();

  EXPECT_TRUE(waitWithEvents([&] { return occurrences(log(), "restartWatcher") == 1; }, 30)) << describe();
  EXPECT_TRUE(waitUntilScanning(watchedB)) << describe();
  EXPECT_TRUE(waitUntilScanning(watchedA)) << describe();
  QDBusConnection::sessionBus().unregisterService("org.pembrix.Pembrix");
}

}  // namespace
}  // namespace pembrix::test
