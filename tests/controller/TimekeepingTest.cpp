// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's timed work over a fake clock: scheduled scans (due in the past, due later, a
// missed week), automatic updates only for the ClamAV folder whose own clamd runs, and the
// definitions' age from clamd's VERSION answers on a fake clamd socket.
#include "controller/DefinitionsAge.h"
#include "controller/ScanRequests.h"
#include "controller/ScanSchedule.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "tests/support/ControllerFixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace pembrix::test {
namespace {

// A moment on the local calendar, as the user picks a scan time.
std::int64_t at(int year, int month, int day, int hour, int minute) {
  LocalTime local;
  local.year = year;
  local.month = month;
  local.day = day;
  local.hour = hour;
  local.minute = minute;
  return secondsOfLocalTime(local);
}

// The on-demand road as the scheduled scans see it: every request recorded.
class RecordingStarter final : public ScheduledScanStarter {
 public:
  void scanPaths(std::vector<std::string> paths, std::function<void(const ScheduledScanSummary&)> ended) override {
    MutexLock lock(mutex_);
    requests_.push_back(std::move(paths));
    ended_ = std::move(ended);
  }
  std::vector<std::vector<std::string>> requests() const {
    MutexLock lock(mutex_);
    return requests_;
  }
  void end(const ScheduledScanSummary& summary) {
    std::function<void(const ScheduledScanSummary&)> ended;
    {
      MutexLock lock(mutex_);
      ended = ended_;
    }
    ASSERT_TRUE(ended);
    ended(summary);
  }

 private:
  mutable Mutex mutex_;
  std::vector<std::vector<std::string>> requests_ PEMBRIX_GUARDED_BY(mutex_);
  std::function<void(const ScheduledScanSummary&)> ended_ PEMBRIX_GUARDED_BY(mutex_);
};

TEST(ScanScheduleTest, TheLatestScheduledTimeAtOrBeforeNow) {
  using Repeat = ScanScheduleSettings::Repeat;
  // 2027-01-06 is a Wednesday.
  struct Case {
    const char* name;
    ScanScheduleSettings settings;
    std::int64_t now;
    std::optional<std::int64_t> latest;
  };
  const std::vector<Case> cases = {
      {"off", {Repeat::off, 3, 0, 1, {}}, at(2027, 1, 6, 9, 0), std::nullopt},
      {"daily, after today's time", {Repeat::daily, 3, 0, 1, {}}, at(2027, 1, 6, 9, 0), at(2027, 1, 6, 3, 0)},
      {"daily, before today's time", {Repeat::daily, 18, 30, 1, {}}, at(2027, 1, 6, 9, 0), at(2027, 1, 5, 18, 30)},
      {"daily, at the very minute", {Repeat::daily, 9, 0, 1, {}}, at(2027, 1, 6, 9, 0), at(2027, 1, 6, 9, 0)},
      {"daily, across a month", {Repeat::daily, 23, 0, 1, {}}, at(2027, 2, 1, 8, 0), at(2027, 1, 31, 23, 0)},
      {"weekly, its day, after the time", {Repeat::weekly, 8, 0, 3, {}}, at(2027, 1, 6, 9, 0), at(2027, 1, 6, 8, 0)},
      {"weekly, its day, before the time",
       {Repeat::weekly, 10, 0, 3, {}},
       at(2027, 1, 6, 9, 0),
       at(2026, 12, 30, 10, 0)},
      {"weekly, a later day of the week", {Repeat::weekly, 10, 0, 5, {}}, at(2027, 1, 6, 9, 0), at(2027, 1, 1, 10, 0)},
      {"weekly, Sunday", {Repeat::weekly, 12, 0, 0, {}}, at(2027, 1, 6, 9, 0), at(2027, 1, 3, 12, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(latestScheduledTime(c.settings, c.now), c.latest) << c.name;
}

TEST(ScanScheduleTest, TheSummaryCountsEveryPathOnce) {
  FakeStrings strings;
  EXPECT_EQ(scheduledScanSummaryText({117, 1, 2}, strings),
            "Scheduled scan: 120 files scanned: 1 infected, 2 not scanned");
  EXPECT_EQ(scheduledScanSummaryText({0, 0, 0}, strings), "Scheduled scan: 0 files scanned: 0 infected, 0 not scanned");
}

class TimekeepingTest : public ControllerFixture {
 protected:
  TimekeepingTest() {
    tp.notifications.running = true;
    tp.notifications.accept = true;
    auto made = std::make_unique<RecordingStarter>();
    starter = made.get();
    controller->setScheduledScanStarter(std::move(made));
  }

  void scheduleDaily(const std::string& time) {
    tp.prefs.companion["ScheduledScan"] = "daily";
    tp.prefs.companion["ScheduledScanTime"] = time;
    tp.prefs.companion["ScheduledScanFolders"] = PrefValue::array({temp.path() + "/own", "~/Documents"});
  }

  void read() { ASSERT_TRUE(controller->readPrefs()) << ::testing::PrintToString(tp.log.lines()); }

  void setLastRun(std::int64_t when) {
    ASSERT_TRUE(createDirectories(logFolder(), 0700));
    std::string error;
    ASSERT_TRUE(
        writeFileAtomically(PembrixVaktor::scheduledScanLastRunPath(), std::to_string(when) + "\n", 0600, &error))
        << error;
  }

  // A controller made now, as at the agent's next start: it reads the last run kept.
  void startAgain() {
    controller = std::make_unique<PembrixVaktor>(tp.platform, rooms, menu);
    auto made = std::make_unique<RecordingStarter>();
    starter = made.get();
    controller->setScheduledScanStarter(std::move(made));
    read();
  }

  std::size_t runs() const { return starter->requests().size(); }

  std::optional<std::int64_t> keptLastRun() const {
    auto text = readFile(PembrixVaktor::scheduledScanLastRunPath());
    if (!text) return std::nullopt;
    return std::stoll(*text);
  }

  RecordingStarter* starter = nullptr;
};

TEST_F(TimekeepingTest, AScanDueInThePastRunsOnceAtStart) {
  scheduleDaily("03:00");
  setLastRun(at(2027, 1, 4, 2, 0));
  startAgain();
  const auto start = at(2027, 1, 4, 9, 0);
  controller->timekeepingTick(start);
  ASSERT_EQ(runs(), 1u);
  EXPECT_EQ(starter->requests()[0], (std::vector<std::string>{temp.path() + "/own", temp.path() + "/home/Documents"}));
  EXPECT_EQ(keptLastRun(), start);
  for (int minute = 1; minute <= 3; ++minute) controller->timekeepingTick(start + minute * 60);
  EXPECT_EQ(runs(), 1u) << "one run per due time";
  // Another start the same day finds the run kept.
  startAgain();
  controller->timekeepingTick(start + 3600);
  EXPECT_EQ(runs(), 0u);
}

TEST_F(TimekeepingTest, AScanDueLaterRunsWhenDue) {
  scheduleDaily("03:00");
  setLastRun(at(2027, 1, 4, 9, 0));
  startAgain();
  for (auto now : {at(2027, 1, 4, 9, 1), at(2027, 1, 4, 23, 59), at(2027, 1, 5, 2, 59)}) {
    controller->timekeepingTick(now);
  }
  EXPECT_EQ(runs(), 0u);
  controller->timekeepingTick(at(2027, 1, 5, 3, 0));
  EXPECT_EQ(runs(), 1u);
  controller->timekeepingTick(at(2027, 1, 5, 3, 1));
  EXPECT_EQ(runs(), 1u);
  controller->timekeepingTick(at(2027, 1, 6, 3, 0));
  EXPECT_EQ(runs(), 2u);
}

TEST_F(TimekeepingTest, AMissedWeekRunsOnce) {
  scheduleDaily("03:00");
  setLastRun(at(2026, 12, 28, 3, 0));
  startAgain();
  const auto start = at(2027, 1, 4, 9, 0);
  for (int minute = 0; minute < 10; ++minute) controller->timekeepingTick(start + minute * 60);
  EXPECT_EQ(runs(), 1u) << "not once per missed day";
  // The next day's time runs as usual.
  controller->timekeepingTick(at(2027, 1, 5, 3, 0));
  EXPECT_EQ(runs(), 2u);
}

TEST_F(TimekeepingTest, ANewScheduleCountsFromItsFirstSightAndOffRunsNothing) {
  // Off, the default: nothing runs and nothing is kept.
  read();
  controller->timekeepingTick(at(2027, 1, 4, 9, 0));
  EXPECT_EQ(runs(), 0u);
  EXPECT_FALSE(keptLastRun());
  // Turned on at 09:00 for 03:00: the first run is tomorrow's, not now.
  scheduleDaily("03:00");
  read();
  controller->timekeepingTick(at(2027, 1, 4, 9, 0));
  EXPECT_EQ(runs(), 0u);
  EXPECT_EQ(keptLastRun(), at(2027, 1, 4, 9, 0));
  controller->timekeepingTick(at(2027, 1, 5, 3, 0));
  EXPECT_EQ(runs(), 1u);
}

TEST_F(TimekeepingTest, WithoutFoldersOfItsOwnTheWatchedFoldersAreScanned) {
  tp.prefs.companion["ScheduledScan"] = "weekly";
  tp.prefs.companion["ScheduledScanTime"] = "10:00";
  tp.prefs.companion["ScheduledScanWeekday"] = 3;
  const std::string watched = temp.path() + "/watched";
  ASSERT_TRUE(createDirectories(watched, 0700));
  tp.prefs.companion["VaktorFolderArray"] = PrefValue::array({{{"pathName", watched}, {"WatchSubdirs", true}}});
  setLastRun(at(2026, 12, 1, 10, 0));
  startAgain();
  // Before the watch list is filled there is nothing to scan: the scan stays due.
  controller->timekeepingTick(at(2027, 1, 6, 10, 30));
  EXPECT_EQ(runs(), 0u);
  controller->populateMenu();
  controller->timekeepingTick(at(2027, 1, 6, 11, 0));
  ASSERT_EQ(runs(), 1u);
  EXPECT_EQ(starter->requests()[0], (std::vector<std::string>{watched}));
}

TEST_F(TimekeepingTest, TheEndOfAScheduledScanIsOneSummaryNotification) {
  scheduleDaily("03:00");
  setLastRun(at(2027, 1, 3, 3, 0));
  startAgain();
  controller->timekeepingTick(at(2027, 1, 4, 9, 0));
  ASSERT_EQ(runs(), 1u);
  const auto before = tp.notifications.posted().size();
  starter->end({117, 1, 2});
  auto posted = tp.notifications.posted();
  ASSERT_EQ(posted.size(), before + 1);
  EXPECT_EQ(posted.back().description, "Scheduled scan: 120 files scanned: 1 infected, 2 not scanned");
  EXPECT_EQ(posted.back().replaceTag, "scheduled-scan");
  EXPECT_TRUE(tp.log.contains("Scheduled scan: 120 files scanned: 1 infected, 2 not scanned"));
}

TEST_F(TimekeepingTest, TheAgentsOwnStarterAsksTheRequestRoad) {
  scheduleDaily("03:00");
  setLastRun(at(2027, 1, 3, 3, 0));
  // The agent's own starter, as made with the controller (OnDemandBus scans through it for real).
  controller = std::make_unique<PembrixVaktor>(tp.platform, rooms, menu);
  read();
  EXPECT_FALSE(controller->scanRequests().progress());
  controller->timekeepingTick(at(2027, 1, 4, 9, 0));
  // Both folders are missing: the request road ends at once (on its own thread, so it may be
  // over before it could be seen running) with each folder's line, and its summary is told.
  EXPECT_TRUE(
      waitFor([&] { return tp.log.contains("Scheduled scan: 2 files scanned: 0 infected, 2 not scanned"); }, 20))
      << ::testing::PrintToString(tp.log.lines());
}

// ---- automatic updates

class AutomaticUpdateTest : public TimekeepingTest {
 protected:
  AutomaticUpdateTest() {
    tp.prefs.companion["AutoUpdateHours"] = 6;
    tp.processes.onCreate = [this] {
      launches.fetch_add(1);
      // An update that found the definitions up to date.
      return std::make_unique<ScriptedChild>("daily.cld database is up-to-date (version: 27490)\n", 0);
    };
  }

  void tickAndWait(std::int64_t now) {
    controller->timekeepingTick(now);
    ASSERT_TRUE(waitFor([&] { return !controller->definitionsUpdateRunning(); }, 30));
  }

  std::atomic<int> launches{0};
};

TEST_F(AutomaticUpdateTest, RunsAtTheFirstTickThenEveryNHoursAndTellsNoUpToDate) {
  read();
  EXPECT_EQ(controller->automaticUpdateRefusal(), std::nullopt);
  const auto start = at(2027, 1, 4, 9, 0);
  const auto posted = tp.notifications.posted().size();
  tickAndWait(start);
  EXPECT_EQ(launches.load(), 1);
  tickAndWait(start + 3600);
  tickAndWait(start + 6 * 3600 - 60);
  EXPECT_EQ(launches.load(), 1);
  tickAndWait(start + 6 * 3600);
  EXPECT_EQ(launches.load(), 2);
  EXPECT_EQ(tp.notifications.posted().size(), posted) << "an automatic update says nothing when up to date";
  EXPECT_TRUE(tp.log.contains("Automatic virus definitions update: already up to date"));
}

TEST_F(AutomaticUpdateTest, NeverForTestSignaturesAnotherClamdOrWhenOff) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string refusal;  // "" for none (off)
  };
  const std::vector<Case> cases = {
      {"off", [&] { tp.prefs.companion["AutoUpdateHours"] = 0; }, ""},
      {"the test signatures only", [&] { temp.write("clamav/db/pembrix-test.ndb", "x\n"); },
       "the ClamAV folder holds the test signatures only"},
      {"a clamd of another configuration (a system service)",
       [&] {
         std::string system = temp.write("system/clamd.conf", "LocalSocket " + socket + "\n");
         tp.processList.set({listedProcess(4343, {"/usr/sbin/clamd", "-c", system}, tp.processList.ownUid.load())});
       },
       "the clamd in use is not the ClamAV folder's own; its own updater keeps it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tp.prefs.companion["AutoUpdateHours"] = 6;
    removeFile(temp.path() + "/clamav/db/pembrix-test.ndb");
    c.arrange();
    controller = std::make_unique<PembrixVaktor>(tp.platform, rooms, menu);
    read();
    if (!c.refusal.empty()) EXPECT_EQ(controller->automaticUpdateRefusal(), c.refusal);
    tickAndWait(at(2027, 1, 4, 9, 0));
    EXPECT_EQ(launches.load(), 0);
  }
}

// ---- the definitions' age

// A fake clamd socket: PONG to PING and `version` to VERSION, as clamd frames them.
class VersionServer {
 public:
  explicit VersionServer(const std::string& path)
      : server_(path, [this](int client) {
          pollfd ready{client, POLLIN, 0};
          std::string request;
          if (poll(&ready, 1, 1000) > 0) {
            char buffer[256];
            ssize_t n = read(client, buffer, sizeof buffer);
            request.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
          }
          std::string reply;
          if (request.find("PING") != std::string::npos) reply = "PONG\n";
          if (request.find("VERSION") != std::string::npos) reply = version();
          [[maybe_unused]] ssize_t w = write(client, reply.data(), reply.size());
          return request;
        }) {}
  void setVersion(std::string reply) {
    MutexLock lock(mutex_);
    version_ = std::move(reply);
  }
  std::string version() const {
    MutexLock lock(mutex_);
    return version_;
  }
  const SocketServer& server() const { return server_; }

 private:
  mutable Mutex mutex_;
  std::string version_ PEMBRIX_GUARDED_BY(mutex_);
  SocketServer server_;
};

// VERSION answers as clamd gives them: with the official databases (the daily number and build
// date), and with test or custom databases only.
TEST(DefinitionsAgeTest, TheAgeFromRecordedVersionAnswers) {
  FakeStrings strings;
  const auto built = at(2026, 12, 20, 8, 23) + 45;
  struct Case {
    const char* name;
    std::string reply;
    std::int64_t now;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"three days", "ClamAV 1.4.6/27490/Sun Dec 20 08:23:45 2026\n", built + 3 * 86400 + 600,
       "Virus definitions: 3 days old"},
      {"the z framing", std::string("ClamAV 1.4.6/27490/Sun Dec 20 08:23:45 2026") + '\0', built + 3 * 86400 + 600,
       "Virus definitions: 3 days old"},
      {"one day", "ClamAV 1.4.6/27490/Sun Dec 20 08:23:45 2026\n", built + 86400 + 5, "Virus definitions: 1 day old"},
      {"today", "ClamAV 1.4.6/27490/Sun Dec 20 08:23:45 2026\n", built + 3600, "Virus definitions: from today"},
      {"a build ahead of the clock", "ClamAV 1.4.6/27490/Sun Dec 20 08:23:45 2026\n", built - 3600,
       "Virus definitions: from today"},
      {"a one-digit day", "ClamAV 1.0.7/27138/Tue Jan  2 09:31:02 2024\n", at(2024, 1, 12, 12, 0),
       "Virus definitions: 10 days old"},
      {"test or custom databases", "ClamAV 1.4.6\n", built, "Virus definitions: test or custom definitions"},
      {"no answer", "", built, ""},
      {"not a version", "UNKNOWN COMMAND\n", built, ""},
      {"an unreadable date", "ClamAV 1.4.6/27490/someday\n", built, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(definitionsAgeWords(parseClamdVersion(c.reply), c.now, strings), c.words) << c.name;
  }
  auto version = parseClamdVersion("ClamAV 1.4.6/27490/Sun Dec 20 08:23:45 2026\n");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->engine, "ClamAV 1.4.6");
  EXPECT_EQ(version->database, 27490);
  EXPECT_EQ(version->builtAt, built);
}

TEST_F(TimekeepingTest, TheAgeComesFromClamdsVersionAnswerAndOldDefinitionsAreToldOnceADay) {
  pong.reset();
  VersionServer clamd(socket);
  clamd.setVersion("ClamAV 1.4.6/27490/Sun Dec 20 08:23:45 2026\n");
  read();
  const auto built = at(2026, 12, 20, 8, 23) + 45;
  const auto before = tp.notifications.posted().size();

  controller->refreshDefinitionsAge(built + 3 * 86400);
  EXPECT_EQ(menu.definitionsAge(), "Virus definitions: 3 days old");
  EXPECT_EQ(tp.notifications.posted().size(), before) << "three days is young enough";
  // The server records a request once it has answered it.
  EXPECT_TRUE(waitFor([&] {
    auto requests = clamd.server().requests();
    return std::find(requests.begin(), requests.end(), "nVERSION\n") != requests.end();
  })) << "VERSION was not asked";

  // Ten days old: told, once a day at most.
  const auto old = built + 10 * 86400;
  controller->refreshDefinitionsAge(old);
  EXPECT_EQ(menu.definitionsAge(), "Virus definitions: 10 days old");
  auto posted = tp.notifications.posted();
  ASSERT_EQ(posted.size(), before + 1);
  EXPECT_EQ(posted.back().name, "error");
  EXPECT_EQ(posted.back().description,
            "The virus definitions are 10 days old. Choose Update Virus Definitions in the menu.");
  controller->refreshDefinitionsAge(old + 3600);
  controller->refreshDefinitionsAge(old + 23 * 3600);
  EXPECT_EQ(tp.notifications.posted().size(), before + 1);
  controller->refreshDefinitionsAge(old + 24 * 3600);
  EXPECT_EQ(tp.notifications.posted().size(), before + 2);

  // Test databases answer without a date: no age, no warning.
  clamd.setVersion("ClamAV 1.4.6\n");
  controller->refreshDefinitionsAge(old + 72 * 3600);
  EXPECT_EQ(menu.definitionsAge(), "Virus definitions: test or custom definitions");
  EXPECT_EQ(tp.notifications.posted().size(), before + 2);
}

}  // namespace
}  // namespace pembrix::test
