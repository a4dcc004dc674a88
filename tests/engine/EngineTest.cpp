// SPDX-License-Identifier: GPL-2.0-or-later
// The engine on its own, over the fakes of the platform: what a start of watching finds, and
// how a refused socket reaches the user.
#include "controller/Engine.h"

#include "platform/Files.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/SocketServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace pembrix::test {
namespace {

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    folder = temp.path() + "/clamav";
    programs.installInto(tp.processes);
    // Only the client mentions clamd: no daemon runs.
    tp.processList.set({listedProcess(77, {"/usr/bin/clamdscan", "--stdout", "x"}, FakeProcessList::kAgentUid)});
  }

  Engine::Notices recordingNotices() {
    return {[this](const std::string& words) { warnings.push_back(words); },
            [this](const std::string& words) { notScanned.push_back(words); }};
  }

  TempDir temp;
  TestPlatform tp;
  ProgramTable programs;
  std::string folder;
  std::vector<std::string> warnings, notScanned;
};

TEST_F(EngineTest, ARunningDaemonIsAdoptedWithItsSocketAndNeverEndedAtQuit) {
  const std::string conf = temp.write("running/clamd.conf", "LocalSocket " + temp.path() + "/running.sock\n");
  PongServer pong(temp.path() + "/running.sock");
  tp.processList.set({listedProcess(101, {"/opt/clamav/sbin/clamd", "-c", conf}, FakeProcessList::kAgentUid)});
  Engine engine(tp.platform, recordingNotices());

  ASSERT_EQ(engine.findOrStart(folder), Engine::Found::ready);
  engine.settle();
  EXPECT_FALSE(engine.weLaunchedClamd());
  EXPECT_EQ(engine.clamdPATH(), "/opt/clamav/sbin/clamd");
  EXPECT_EQ(engine.clamdConfInUse(), conf);
  EXPECT_EQ(engine.clamdSocket(), temp.path() + "/running.sock");
  EXPECT_EQ(engine.untrustedEngineReason(), std::nullopt);
  EXPECT_TRUE(engine.clamdStillAlive());
  EXPECT_TRUE(tp.log.contains("clamd in use: PID 101, configuration " + conf));
  EXPECT_TRUE(warnings.empty());

  const int before = pong.connections();
  engine.endOwnClamd();
  EXPECT_EQ(pong.connections(), before) << "an adopted daemon is told nothing at quit";
  EXPECT_FALSE(tp.log.contains("trying to quit clamd"));
}

// Whose daemon is ended at quit: the one of the agent's own ClamAV folder (this user's, with the
// folder's executable and configuration), found running as after a crash or a relaunch; never
// one of another folder or another user.
TEST_F(EngineTest, AtQuitOnlyTheDaemonOfTheAgentsOwnFolderIsEndedWhicheverRunStartedIt) {
  const std::string ownConf = temp.write("clamav/etc/clamd.conf", "LocalSocket " + temp.path() + "/own.sock\n");
  const std::string otherConf = temp.write("other/clamd.conf", "LocalSocket " + temp.path() + "/own.sock\n");
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    unsigned uid;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"the folder's clamd of this user", {folder + "/sbin/clamd", "-c", ownConf}, FakeProcessList::kAgentUid, true},
      {"this user's clamd of another configuration",
       {folder + "/sbin/clamd", "-c", otherConf},
       FakeProcessList::kAgentUid,
       false},
      {"this user's other clamd with the folder's configuration",
       {"/opt/clamav/sbin/clamd", "-c", ownConf},
       FakeProcessList::kAgentUid,
       false},
      {"root's clamd with the folder's executable and configuration",
       {folder + "/sbin/clamd", "-c", ownConf},
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tp.log.clear();
    PongServer daemon(temp.path() + "/own.sock");
    tp.processList.set({listedProcess(101, c.argv, c.uid)});
    Engine engine(tp.platform, recordingNotices());
    // Two readings, as after a change of the preferences: the second must not forget whose it is.
    for (int reading = 0; reading < 2; ++reading) {
      ASSERT_EQ(engine.findOrStart(folder), Engine::Found::ready);
      engine.settle();
    }
    EXPECT_FALSE(engine.weLaunchedClamd());
    EXPECT_EQ(engine.clamdIsOurs(), c.ours);
    EXPECT_EQ(tp.log.contains("the agent's own ClamAV folder's, already running (ended at quit)"), c.ours);
    engine.endOwnClamd();
    const auto sent = daemon.requests();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "nSHUTDOWN\n"), c.ours ? 1 : 0) << ::testing::PrintToString(sent);
  }
}

TEST_F(EngineTest, WithoutADaemonTheFoldersOwnIsStartedOrTheReadingSaysWhyNot) {
  struct Case {
    const char* what;
    bool installed;
    int status;  // of the started clamd
    Engine::Found found;
  };
  const std::vector<Case> cases = {
      {"no daemon in the folder", false, 0, Engine::Found::noInstallation},
      {"a daemon that cannot start", true, 1, Engine::Found::notLaunched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tp.log.clear();
    if (c.installed) temp.write("clamav/sbin/clamd", "");
    temp.write("clamav/etc/clamd.conf", "LocalSocket " + temp.path() + "/own.sock\n");
    programs.set(folder + "/sbin/clamd", ScriptedProgram{{""}, c.status});
    Engine engine(tp.platform, recordingNotices());
    EXPECT_EQ(engine.findOrStart(folder), c.found);
    EXPECT_FALSE(engine.weLaunchedClamd());
    EXPECT_EQ(engine.clamdPATH(), folder + "/sbin/clamd");
  }
}

TEST_F(EngineTest, ARefusedSocketStartsNothingAndIsToldOnceThroughTheNotices) {
  const std::string shared = temp.path() + "/shared";
  ASSERT_TRUE(createDirectory(shared, 0700));
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  temp.write("clamav/sbin/clamd", "");
  temp.write("clamav/etc/clamd.conf", "LocalSocket " + shared + "/clamd.sock\n");
  programs.set(folder + "/sbin/clamd", ScriptedProgram{});
  Engine engine(tp.platform, recordingNotices());
  const std::string words =
      "the clamd socket " + shared + "/clamd.sock is not trusted: others can write the folder " + shared;

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_EQ(engine.findOrStart(folder), Engine::Found::ready) << "watching goes on, and every file is told why";
    engine.settle();
    EXPECT_EQ(programs.launchesOf(folder + "/sbin/clamd"), 0);
    EXPECT_EQ(engine.clamdSocket(), std::nullopt);
    EXPECT_EQ(engine.untrustedEngineReason(), std::optional(words));
    EXPECT_FALSE(engine.clamdStillAlive());
    EXPECT_TRUE(engine.recoverFromCrashedClamd()) << "counted as handled: the files say why";
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"No file is scanned: " + words});
  EXPECT_EQ(notScanned, std::vector<std::string>{"No file is scanned: " + words});
}

}  // namespace
}  // namespace pembrix::test
