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
    // The file has to exist for the updater to be found; what a launch does comes from the script
    // given to routeFreshclam.
    temp.write("clamav/bin/freshclam", "#!/bin/sh\nexit 0\n");
    tp.prefs.agent = PrefValue::object();
    tp.prefs.companion = {{"PathToClamav", clamav}, {"PathToUpdateLog", updateLog}};
    tp.notifications.running = true;
    tp.notifications.accept = true;
    launched.programs.clear();
    // An empty list is set because a process list that was never set fails the test when asked.
    tp.processList.set({});
    // Must follow the new preferences, so that the controller takes up this test's paths.
    readPrefs();
    tp.ui.runPending();
    // Cleared only after the reading and its pending work, so that windows, log lines and menu
    // calls they caused are not taken for the test's own.
    tp.panels.shown.clear();
    tp.panels.texts.clear();
    tp.log.clear();
    launched.menu.calls.clear();
    // Notifications and beeps are only ever added to, so the tests compare with these counts.
    postedBefore = tp.notifications.posted().size();
    beepsBefore = tp.app.beeps;
  }

  // The body runs before the members are destroyed, so `temp` still exists during the wait. It
  // uses EXPECT because gtest's ASSERT macros return from the function, which a destructor does
  // not allow.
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
    // A failing ASSERT leaves only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(waitFor([&] { return !controller.definitionsUpdateRunning(); }, 30)) << "the update did not end";
    // Windows and menu changes posted by the update may still be queued; the checks that follow
    // need them done.
    tp.ui.runPending();
  }

  std::vector<Notification> newNotifications() const {
    auto all = tp.notifications.posted();
    // With three notifications before and four now, only the one at index 3 is returned. A test
    // that loops over cases sets `postedBefore` anew where it counts per case.
    return {all.begin() + static_cast<long>(postedBefore), all.end()};
  }

  // Keeps the order but drops other menu calls, so a test can compare the exact sequence of starts
  // and stops.
  std::vector<std::string> updateCalls() const {
    std::vector<std::string> calls;
    for (const auto& call : launched.menu.calls.calls()) {
      if (call == "startUpdate" || call == "stopUpdate") calls.push_back(call);
    }
    return calls;
  }

  // Members are initialised in the order of declaration, so `launched` must stay ahead of `tp` and
  // `controller`, which are taken from it.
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

// Runs two updates, the second after the log preference was removed and the preferences read
// again, and compares the complete argument lists, so any extra option would fail.
TEST_F(DefsUpdateTest, FreshclamGetsTheLogOptionAloneAndNothingWithoutAnUpdateLog) {
  routeFreshclam({{kCustomUpToDate}, 0});
  updateAndWait();
  tp.prefs.companion.erase("PathToUpdateLog");
  readPrefs();
  updateAndWait();
  std::vector<std::vector<std::string>> updates;
  for (const auto& launch : launched.programs.launches()) {
    // Other programs may be launched through the same fake; only those whose first element is the
    // freshclam path count.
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

// Both a missing file and a missing folder preference must end before any launch. The menu still
// gets its start and its stop, so it does not stay in the update state.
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
    // The changes add up: the file removed in the first case is still gone in the second.
    c.arrange();
    readPrefs();
    tp.panels.shown.clear();
    launched.menu.calls.clear();
    // Routed although no launch is expected, so that a count of 0 shows the updater was not
    // started, rather than that no script was ready.
    routeFreshclam({{kCustomUpdated}, 0});
    updateAndWait();
    EXPECT_EQ(tp.panels.shown, (std::vector<std::string>{"noEngineWindow"})) << c.name;
    // `postedBefore` stays as the constructor set it, so this covers the cases run so far.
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

TEST_F(DefsUpdateTest, ASecondRequestWhileOneRunsIsRefusedAndSaysSo) {
  struct Pass {
    const char* name;
    bool notificationServer;
  };
  for (const Pass& pass : {Pass{"with a notification server", true}, Pass{"without one", false}}) {
    SCOPED_TRACE(pass.name);
    tp.notifications.running = pass.notificationServer;
    postedBefore = tp.notifications.posted().size();
    beepsBefore = tp.app.beeps;
    launched.menu.calls.clear();
    tp.log.clear();
    Gate gate;
    routeFreshclam({.chunks = {kCustomUpdated}, .gate = &gate});
    controller.updateVirusDefs();
    ASSERT_TRUE(waitFor([&] { return gate.isWaitedOn(); })) << "freshclam did not start";
    EXPECT_TRUE(controller.definitionsUpdateRunning());

    controller.updateVirusDefs();
    EXPECT_TRUE(tp.log.contains("A virus definitions update is already running"));
    EXPECT_EQ(updateCalls(), (std::vector<std::string>{"startUpdate"}));
    if (pass.notificationServer) {
      auto posted = newNotifications();
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].name, "status");
      EXPECT_NE(posted[0].description.find("already running"), std::string::npos) << posted[0].description;
      EXPECT_EQ(tp.app.beeps, beepsBefore);
    } else {
      // Nothing can say it: a beep.
      EXPECT_EQ(tp.app.beeps, beepsBefore + 1);
    }

    gate.open();
    ASSERT_TRUE(waitFor([&] { return !controller.definitionsUpdateRunning(); }, 30));
    tp.ui.runPending();
    EXPECT_EQ(launched.programs.launchesOf(freshclam), 1);

    // Once it has ended, the next request runs.
    routeFreshclam({{kCustomUpToDate}, 0});
    updateAndWait();
    EXPECT_EQ(launched.programs.launchesOf(freshclam), 2);
    EXPECT_EQ(updateCalls(), (std::vector<std::string>{"startUpdate", "stopUpdate", "startUpdate", "stopUpdate"}));
    launched.programs.clear();
  }
}

// freshclam's output as ClamAV 1.4.6 printed it, both streams, recorded with a private
// freshclam.conf (tests/update/recorded): an unreachable mirror (127.0.0.1:1), a name that does
// not resolve, a server that answers 403, a custom database URL refused or blocked, a missing
// configuration, a second run while one holds the update log, a database folder on a full
// tmpfs.
TEST(FreshclamOutputTest, EachRecordedFailureNamesItsReason) {
  struct Case {
    const char* file;
    int status;
    UpdateFailure reason;
  };
  const std::vector<Case> cases = {
      {"unreachable-mirror", 11, UpdateFailure::noNetwork},
      {"unresolvable-mirror", 11, UpdateFailure::noNetwork},
      {"custom-url-connection-refused", 5, UpdateFailure::noNetwork},
      {"mirror-answers-403", 11, UpdateFailure::mirrorRefused},
      {"custom-url-blocked-by-cdn", 17, UpdateFailure::mirrorRefused},
      {"missing-config", 2, UpdateFailure::configuration},
      {"second-update-locked-out", 2, UpdateFailure::anotherUpdate},
      {"disk-full", 8, UpdateFailure::diskFull},
  };
  for (const auto& c : cases) {
    std::string recorded = contentsOf(std::string(PEMBRIX_SOURCE_DIR) + "/tests/update/recorded/" + c.file + ".txt");
    ASSERT_FALSE(recorded.empty()) << c.file;
    FreshclamOutput output;
    // In pieces of any size, as a pipe hands them over.
    for (std::size_t at = 0; at < recorded.size(); at += 37) output.add(std::string_view(recorded).substr(at, 37));
    output.finish();
    EXPECT_EQ(output.outcomeKind(c.status), kErrorKind) << c.file;
    EXPECT_EQ(output.failure(), c.reason) << c.file;
    EXPECT_FALSE(output.firstError().empty()) << c.file;
    EXPECT_EQ(output.firstError().find("ERROR: "), std::string::npos) << c.file << ": " << output.firstError();
    EXPECT_EQ(output.firstError().find(" -> "), std::string::npos) << c.file << ": " << output.firstError();
  }
  // A line of two pieces reads as one sentence.
  FreshclamOutput twoPieces;
  twoPieces.add(
      "ERROR: Sun Jan  3 18:00:26 2027 -> Download failed (7) ERROR: Sun Jan  3 18:00:26 2027 ->  Message: Couldn't "
      "connect to server\n");
  EXPECT_EQ(twoPieces.firstError(), "Download failed (7); Message: Couldn't connect to server");
}

TEST(FreshclamOutputTest, TheStepsItShowsComeFromItsLines) {
  std::vector<std::string> steps;
  FreshclamOutput output([&](UpdateStep step, const std::string& name) {
    const char* words[] = {"asking", "retrying", "downloading", "testing"};
    steps.push_back(std::string(words[static_cast<int>(step)]) + (name.empty() ? "" : " " + name));
  });
  output.add(kStarted);
  output.add("Sun Jan  3 17:59:51 2027 -> Trying to retrieve CVD header from http://127.0.0.1:1/daily.cld\n");
  output.add("Sun Jan  3 17:59:51 2027 -> Trying again in 5 secs...\n");
  // A terminal's progress bar: the last drawing counts.
  output.add("Downloading daily-27491.cdiff [ 10%]\rDownloading daily-27491.cdiff [100%]\n");
  output.add("Sun Dec 20 19:37:30 2026 -> Testing database: '/x/db/tmp.1/clamav-1.tmp-pembrix.ndb' ...\n");
  output.add(kCustomUpdated);
  output.finish();
  EXPECT_EQ(steps, (std::vector<std::string>{"asking", "retrying", "downloading daily-27491.cdiff", "testing"}));
}

TEST_F(DefsUpdateTest, AFailedUpdateNamesItsReasonAndTheTooltipShowsItsSteps) {
  struct Case {
    const char* name;
    ScriptedProgram script;
    std::string description;
  };
  const std::string unreachable =
      contentsOf(std::string(PEMBRIX_SOURCE_DIR) + "/tests/update/recorded/unreachable-mirror.txt");
  const std::vector<Case> cases = {
      {"an unreachable mirror",
       {{unreachable}, 11},
       "The virus definitions could not be updated: the update server cannot be reached (no network?)."},
      {"a reason the table does not know",
       {{"ERROR: Sun Jan  3 18:00:26 2027 -> Something <new> went wrong\n"}, 11},
       "The virus definitions could not be updated: the updater said: Something &lt;new&gt; went wrong."},
      {"killed",
       {{kStarted}, 128 + 9},
       "The virus definitions could not be updated: the updater was ended by signal 9."},
  };
  for (const auto& c : cases) {
    postedBefore = tp.notifications.posted().size();
    launched.menu.clearUpdateProgress();
    tp.log.clear();
    routeFreshclam(c.script);
    updateAndWait();
    auto posted = newNotifications();
    ASSERT_EQ(posted.size(), 1u) << c.name;
    EXPECT_EQ(posted[0].name, "error") << c.name;
    EXPECT_EQ(posted[0].description, c.description) << c.name;
    EXPECT_TRUE(tp.log.contains("The virus definitions update failed (freshclam status ")) << c.name;
  }
  // The unreachable mirror's run showed its steps, and the end of the update cleared them.
  launched.menu.clearUpdateProgress();
  routeFreshclam({{unreachable}, 11});
  updateAndWait();
  EXPECT_EQ(launched.menu.updateProgress(),
            (std::vector<std::string>{"asking the update server", "asking the update server",
                                      "the update server does not answer; trying again", "asking the update server",
                                      "asking the update server", "the update server does not answer; trying again",
                                      "asking the update server", "asking the update server", ""}));
}

}  // namespace
}  // namespace pembrix::test
