// SPDX-License-Identifier: GPL-2.0-or-later
// The definitions update over fakes: freshclam's outcomes by exit status and output, the
// fallback window, a missing or unstartable updater, and the end of the update state on every
// path.
#include "controller/DefsUpdate.h"
#include "platform/Files.h"
#include "tests/support/TempDir.h"
#include "tests/update/UpdateTestSupport.h"

#include <gtest/gtest.h>

namespace pembrix::test {
namespace {

// Lines as ClamAV 1.4's freshclam prints them.
constexpr const char* kStarted =
    "Sun Dec 20 19:37:30 2026 -> ClamAV update process started at Sun Dec 20 19:37:30 2026\n";
constexpr const char* kCustomUpdated =
    "Sun Dec 20 19:37:30 2026 -> pembrix.ndb updated (version: custom database, sigs: 2)\n";
constexpr const char* kCustomUpToDate =
    "Sun Dec 20 19:37:23 2026 -> pembrix.ndb is up-to-date (version: custom database)\n";
constexpr const char* kDailyUpToDate =
    "daily.cld database is up-to-date (version: 27490, sigs: 2070000, f-level: 90, builder: raynman)\n";
constexpr const char* kMainUpdated = "main.cvd updated (version: 62, sigs: 6647427, f-level: 90, builder: sigmgr)\n";
constexpr const char* kCustomFailed = "Update failed for custom database URL: http://127.0.0.1:18931/pembrix.ndb\n";

TEST(FreshclamOutputTest, TheExitStatusAndTheDatabaseLinesGiveTheOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    int status;
    int kind;
  };
  const std::vector<Case> cases = {
      {"updated", {kStarted, kCustomUpdated}, 0, kUpdatedKind},
      {"up to date with exit 0", {kStarted, kCustomUpToDate}, 0, kUpToDateKind},
      {"one updated among up-to-date ones", {kDailyUpToDate, kMainUpdated, kCustomUpToDate}, 0, kUpdatedKind},
      {"official databases up to date", {kDailyUpToDate}, 0, kUpToDateKind},
      {"exit 1 whatever was printed", {kStarted, kCustomUpdated}, 1, kUpToDateKind},
      {"exit 0 without database lines", {kStarted}, 0, kUpdatedKind},
      {"exit 0 with no output", {}, 0, kUpdatedKind},
      {"server down", {kStarted, kCustomFailed}, 5, kErrorKind},
      {"404", {kStarted, kCustomFailed}, 11, kErrorKind},
      {"second updater locked out", {}, 2, kErrorKind},
      {"an up-to-date line with a failing exit", {kCustomUpToDate}, 11, kErrorKind},
      {"killed", {kStarted}, 128 + 9, kErrorKind},
      {"a line split over three chunks",
       {"Sun Dec 20 19:37:23 2026 -> pembrix.ndb is up", "-to-", "date (version: custom database)\n"},
       0,
       kUpToDateKind},
      {"a last line without its newline",
       {kStarted, "pembrix.ndb is up-to-date (version: custom database)"},
       0,
       kUpToDateKind},
      {"several lines in one chunk", {std::string(kStarted) + kCustomUpToDate + kCustomUpdated}, 0, kUpdatedKind},
  };
  for (const auto& c : cases) {
    FreshclamOutput output;
    for (const auto& chunk : c.chunks) output.add(chunk);
    output.finish();
    EXPECT_EQ(output.outcomeKind(c.status), c.kind) << c.name;
  }
}

class DefsUpdateTest : public ::testing::Test {
 protected:
  DefsUpdateTest() : launched(LaunchedController::instance()), tp(launched.tp), controller(*launched.controller) {
    clamav = temp.path() + "/clamav";
    freshclam = clamav + "/bin/freshclam";
    updateLog = temp.path() + "/logs/freshclam.log";
    temp.write("clamav/bin/freshclam", "#!/bin/sh\nexit 0\n");
    tp.prefs.agent = PrefValue::object();
    tp.prefs.companion = {{"PathToClamav", clamav}, {"PathToUpdateLog", updateLog}};
    tp.notifications.running = true;
    tp.notifications.accept = true;
    launched.programs.clear();
    tp.processList.set({});
    readPrefs();
    tp.ui.runPending();
    tp.panels.shown.clear();
    tp.panels.texts.clear();
    tp.log.clear();
    launched.menu.calls.clear();
    postedBefore = tp.notifications.posted().size();
    beepsBefore = tp.app.beeps;
  }

  ~DefsUpdateTest() override {
    // No update thread may outlive the test's files and routes.
    EXPECT_TRUE(waitFor([&] { return !controller.definitionsUpdateRunning(); }, 30));
  }

  void readPrefs() {
    // No clamd in the folder: the reading fails after it has set the updater's paths.
    (void)controller.readPrefs();
  }

  void routeFreshclam(const ScriptedProgram& script) { launched.programs.set(freshclam, script); }

  // Runs one update to its end and hands the user-interface work over.
  void updateAndWait() {
    controller.updateVirusDefs();
    ASSERT_TRUE(waitFor([&] { return !controller.definitionsUpdateRunning(); }, 30)) << "the update did not end";
    tp.ui.runPending();
  }

  std::vector<Notification> newNotifications() const {
    auto all = tp.notifications.posted();
    return {all.begin() + static_cast<long>(postedBefore), all.end()};
  }

  std::vector<std::string> updateCalls() const {
    std::vector<std::string> calls;
    for (const auto& call : launched.menu.calls.calls()) {
      if (call == "startUpdate" || call == "stopUpdate") calls.push_back(call);
    }
    return calls;
  }

  LaunchedController& launched;
  TestPlatform& tp;
  PembrixVaktor& controller;
  TempDir temp;
  std::string clamav, freshclam, updateLog;
  size_t postedBefore = 0;
  int beepsBefore = 0;
};

TEST_F(DefsUpdateTest, EachOutcomeIsPostedWithItsKindsTitleNameAndText) {
  struct Case {
    const char* name;
    ScriptedProgram script;
    std::string notificationName, text;
  };
  const std::vector<Case> cases = {
      {"updated", {{kStarted, kCustomUpdated}, 0}, "definitions-updated", kUpdatedText},
      {"up to date, exit 0", {{kStarted, kCustomUpToDate}, 0}, "definitions-up-to-date", kUpToDateText},
      {"up to date, exit 1", {{kStarted}, 1}, "definitions-up-to-date", kUpToDateText},
      {"error", {{kStarted, kCustomFailed}, 11}, "error", kUpdateErrorText},
      {"error, status 2", {{}, 2}, "error", kUpdateErrorText},
  };
  for (const auto& c : cases) {
    postedBefore = tp.notifications.posted().size();
    launched.menu.calls.clear();
    routeFreshclam(c.script);
    updateAndWait();
    auto posted = newNotifications();
    ASSERT_EQ(posted.size(), 1u) << c.name;
    EXPECT_EQ(posted[0].title, "PembrixVaktor") << c.name;
    EXPECT_EQ(posted[0].name, c.notificationName) << c.name;
    EXPECT_EQ(posted[0].description, c.text) << c.name;
    // News of the definitions expires; an error stays until dismissed.
    EXPECT_EQ(posted[0].sticky, c.notificationName == "error") << c.name;
    EXPECT_EQ(updateCalls(), (std::vector<std::string>{"startUpdate", "stopUpdate"})) << c.name;
    EXPECT_TRUE(tp.panels.shown.empty()) << c.name;
  }
}

TEST_F(DefsUpdateTest, FreshclamGetsTheLogOptionAloneAndNothingWithoutAnUpdateLog) {
  routeFreshclam({{kCustomUpToDate}, 0});
  updateAndWait();
  tp.prefs.companion.erase("PathToUpdateLog");
  readPrefs();
  updateAndWait();
  std::vector<std::vector<std::string>> updates;
  for (const auto& launch : launched.programs.launches()) {
    if (launch.front() == freshclam) updates.push_back(launch);
  }
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0], (std::vector<std::string>{freshclam, "--log=" + updateLog}));
  EXPECT_EQ(updates[1], (std::vector<std::string>{freshclam}));
}

TEST_F(DefsUpdateTest, WithoutANotificationTheOutcomeGoesIntoTheUpdateWindow) {
  struct Case {
    const char* name;
    bool running, accept;
    ScriptedProgram script;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no server, updated", false, true, {{kCustomUpdated}, 0}, kUpdatedText},
      {"no server, up to date", false, true, {{kCustomUpToDate}, 0}, kUpToDateText},
      {"no server, error", false, true, {{kCustomFailed}, 5}, kUpdateErrorText},
      {"the server refuses the notification", true, false, {{kCustomUpdated}, 0}, kUpdatedText},
  };
  for (const auto& c : cases) {
    tp.notifications.running = c.running;
    tp.notifications.accept = c.accept;
    tp.panels.shown.clear();
    tp.panels.texts.clear();
    routeFreshclam(c.script);
    updateAndWait();
    EXPECT_EQ(tp.panels.texts["updateWindow.updateWindowText"], c.text) << c.name;
    EXPECT_EQ(tp.panels.shown, (std::vector<std::string>{"updateWindow"})) << c.name;
  }
}

TEST_F(DefsUpdateTest, NoUpdaterShowsNoEngineWindowPostsNothingAndEndsTheUpdateState) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"no freshclam in the ClamAV folder", [&] { removeFile(freshclam); }},
      {"no ClamAV folder preference", [&] { tp.prefs.companion.erase("PathToClamav"); }},
  };
  for (const auto& c : cases) {
    c.arrange();
    readPrefs();
    tp.panels.shown.clear();
    launched.menu.calls.clear();
    routeFreshclam({{kCustomUpdated}, 0});
    updateAndWait();
    EXPECT_EQ(tp.panels.shown, (std::vector<std::string>{"noEngineWindow"})) << c.name;
    EXPECT_TRUE(newNotifications().empty()) << c.name;
    EXPECT_EQ(launched.programs.launchesOf(freshclam), 0) << c.name;
    EXPECT_EQ(updateCalls(), (std::vector<std::string>{"startUpdate", "stopUpdate"})) << c.name;
  }
}

TEST_F(DefsUpdateTest, AnUpdaterThatCannotBeStartedOrReadIsAnErrorAndTheStateEnds) {
  struct Case {
    const char* name;
    ScriptedProgram script;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"not startable", {{}, 0, /*launchOk=*/false}, "Cannot start the virus definitions updater "},
      {"output cannot be read", {.throwOnRead = true}, "The virus definitions update failed: "},
  };
  for (const auto& c : cases) {
    postedBefore = tp.notifications.posted().size();
    launched.menu.calls.clear();
    tp.log.clear();
    routeFreshclam(c.script);
    updateAndWait();
    auto posted = newNotifications();
    ASSERT_EQ(posted.size(), 1u) << c.name;
    EXPECT_EQ(posted[0].name, "error") << c.name;
    EXPECT_EQ(posted[0].description, kUpdateErrorText) << c.name;
    EXPECT_TRUE(tp.log.contains(c.logged)) << c.name;
    EXPECT_EQ(updateCalls(), (std::vector<std::string>{"startUpdate", "stopUpdate"})) << c.name;
  }
}

TEST_F(DefsUpdateTest, ASecondRequestWhileOneRunsIsRefusedWithABeep) {
  Gate gate;
  routeFreshclam({.chunks = {kCustomUpdated}, .gate = &gate});
  controller.updateVirusDefs();
  ASSERT_TRUE(waitFor([&] { return gate.isWaitedOn(); })) << "freshclam did not start";
  EXPECT_TRUE(controller.definitionsUpdateRunning());

  controller.updateVirusDefs();
  EXPECT_EQ(tp.app.beeps, beepsBefore + 1);
  EXPECT_TRUE(tp.log.contains("A virus definitions update is already running"));
  EXPECT_EQ(updateCalls(), (std::vector<std::string>{"startUpdate"}));

  gate.open();
  ASSERT_TRUE(waitFor([&] { return !controller.definitionsUpdateRunning(); }, 30));
  EXPECT_EQ(launched.programs.launchesOf(freshclam), 1);
  EXPECT_EQ(newNotifications().size(), 1u);

  // Once it has ended, the next request runs.
  routeFreshclam({{kCustomUpToDate}, 0});
  updateAndWait();
  EXPECT_EQ(launched.programs.launchesOf(freshclam), 2);
  EXPECT_EQ(tp.app.beeps, beepsBefore + 1);
  EXPECT_EQ(updateCalls(), (std::vector<std::string>{"startUpdate", "stopUpdate", "startUpdate", "stopUpdate"}));
}

}  // namespace
}  // namespace pembrix::test
