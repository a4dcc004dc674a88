// SPDX-License-Identifier: GPL-2.0-or-later
// The real freshclam, offline: the ClamAV folder's freshclam.conf names a small HTTP server on
// 127.0.0.1 that the test starts, serving one custom database. Each outcome (updated, already up
// to date, error with the server down) reaches its notification, or the update window when no
// notification can be posted.
#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"
#include "tests/update/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

namespace pembrix::test {
namespace {

// A folder served over HTTP on 127.0.0.1; it answers If-Modified-Since with 304 from the
// file's modification time. Stopped by its PID when it goes.
class DefinitionsServer {
 public:
  explicit DefinitionsServer(const std::string& folder)
      : process_({"python3", "-c",
                  "import functools, http.server, sys\n"
                  "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
                  "server = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[2])), handler)\n"
                  "print('serving on', server.server_address[1], flush=True)\n"
                  "server.serve_forever()\n",
                  folder, "0"}) {
    if (!process_.waitForOutput("\n", 20)) throw std::runtime_error("no server: " + process_.output());
    std::string line = process_.output();
    port_ = std::stoi(line.substr(line.find("serving on ") + 11));
  }
  int port() const { return port_; }

 private:
  TestProcess process_;
  int port_ = 0;
};

void setModificationTime(const std::string& path, std::time_t when) {
  struct utimbuf times {
    when, when
  };
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

constexpr const char* kNoNetworkText =
    "The virus definitions could not be updated: the update server cannot be reached (no network?).";

class FreshclamTest : public ::testing::Test {
 protected:
  FreshclamTest() : launched(LaunchedController::instance()), tp(launched.tp), controller(*launched.controller) {
    served = temp.path() + "/served";
    clamav = temp.path() + "/clamav";
    updateLog = temp.path() + "/logs/freshclam.log";
    std::string signatures = contentsOf(std::string(PEMBRIX_SOURCE_DIR) + "/resources/clamav/pembrix-test.ndb");
    temp.write("served/pembrix.ndb", signatures);
    launched.programs.clear();
    tp.processList.set({});
    // The real updater; no clamd is started for these tests.
    launched.programs.route(clamav + "/bin/freshclam", [] { return realProcessLauncher().create(); });
  }

  ~FreshclamTest() override {
    EXPECT_TRUE(waitFor([&] { return !controller.definitionsUpdateRunning(); }, 120));
  }

  // The ClamAV folder as the project's script prepares it, pointed at the server (its custom
  // database alone, or the official ones from it as a private mirror).
  void prepareClamavFolder(int port, bool customDatabase = true) {
    std::string mirror = "http://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> command = {
        "bash",      std::string(PEMBRIX_SOURCE_DIR) + "/scripts/prepare-clamav-folder.sh",
        "--test-db", "--mirror",
        mirror,      "--update-log",
        updateLog,   clamav};
    if (customDatabase) command.insert(command.begin() + 5, {"--custom-db-url", mirror + "/pembrix.ndb"});
    auto [status, output] = runToEnd(command, {}, 120);
    ASSERT_EQ(status, 0) << output;
    tp.prefs.agent = PrefValue::object();
    tp.prefs.companion = {{"PathToClamav", clamav}, {"PathToUpdateLog", updateLog}};
    (void)controller.readPrefs();
    tp.ui.runPending();
  }

  struct Told {
    std::string notificationName, description;  // empty when none was posted
    std::vector<std::string> panels;
    std::string windowText;
  };

  Told update() {
    size_t before = tp.notifications.posted().size();
    tp.panels.shown.clear();
    tp.panels.texts.clear();
    controller.updateVirusDefs();
    EXPECT_TRUE(waitFor([&] { return !controller.definitionsUpdateRunning(); }, 120)) << "freshclam did not end";
    tp.ui.runPending();
    Told told;
    auto posted = tp.notifications.posted();
    if (posted.size() > before) {
      told.notificationName = posted.back().name;
      told.description = posted.back().description;
    }
    told.panels = tp.panels.shown;
    told.windowText = tp.panels.texts["updateWindow.updateWindowText"];
    return told;
  }

  LaunchedController& launched;
  TestPlatform& tp;
  PembrixVaktor& controller;
  TempDir temp;
  std::string served, clamav, updateLog;
};

TEST_F(FreshclamTest, TheThreeOutcomesReachTheirNotificationOrTheUpdateWindow) {
  struct Pass {
    const char* name;
    bool notificationServer;
  };
  for (const Pass& pass : {Pass{"with a notification server", true}, Pass{"without one", false}}) {
    SCOPED_TRACE(pass.name);
    tp.notifications.running = pass.notificationServer;
    auto server = std::make_unique<DefinitionsServer>(served);
    prepareClamavFolder(server->port());
    // Newer than any local copy: downloaded again.
    setModificationTime(served + "/pembrix.ndb", std::time(nullptr) + 3600);

    struct Step {
      const char* name;
      std::function<void()> arrange;
      std::string notificationName, text;
    };
    const std::vector<Step> steps = {
        {"updated", [] {}, "definitions-updated", kUpdatedText},
        // Older than the local copy: the server answers 304.
        {"already up to date", [&] { setModificationTime(served + "/pembrix.ndb", std::time(nullptr) - 3600); },
         "definitions-up-to-date", kUpToDateText},
        {"error, the server is down", [&] { server.reset(); }, "error", kNoNetworkText},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      step.arrange();
      Told told = update();
      if (pass.notificationServer) {
        EXPECT_EQ(told.notificationName, step.notificationName);
        EXPECT_EQ(told.description, step.text);
        EXPECT_TRUE(told.panels.empty());
      } else {
        EXPECT_EQ(told.notificationName, "");
        EXPECT_EQ(told.panels, (std::vector<std::string>{"updateWindow"}));
        EXPECT_EQ(told.windowText, step.text);
      }
    }
    EXPECT_TRUE(fileExists(clamav + "/db/pembrix.ndb"));
    // freshclam keeps its own account in the update log, as it writes it.
    std::string log = contentsOf(updateLog);
    EXPECT_NE(log.find("pembrix.ndb updated"), std::string::npos) << log;
    EXPECT_NE(log.find("pembrix.ndb is up-to-date"), std::string::npos) << log;
    EXPECT_NE(log.find("Update failed"), std::string::npos) << log;
  }
}

TEST_F(FreshclamTest, AnUnreachableMirrorIsNamedInTheNotificationAndItsStepsInTheTooltip) {
  tp.notifications.running = true;
  tp.notifications.accept = true;
  // Port 1 on the loopback: nothing listens, the connection is refused at once (freshclam tries
  // three times, five seconds apart).
  prepareClamavFolder(1, /*customDatabase=*/false);
  launched.menu.clearUpdateProgress();
  Told told = update();
  EXPECT_EQ(told.notificationName, "error");
  EXPECT_EQ(told.description, kNoNetworkText);
  // The log keeps freshclam's own first error.
  EXPECT_TRUE(tp.log.contains("(freshclam status 11)"));
  EXPECT_TRUE(tp.log.contains("freshclam: check_for_new_database_version: Failed to find daily database"));
  auto steps = launched.menu.updateProgress();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "asking the update server");
  EXPECT_NE(std::find(steps.begin(), steps.end(), "the update server does not answer; trying again"), steps.end());
  EXPECT_EQ(steps.back(), "");
}

}  // namespace
}  // namespace pembrix::test
