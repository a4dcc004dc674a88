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
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Whose daemon is ended at quit, or asked to load new definitions: the one of the agent's own
// ClamAV folder (this user's, with the folder's executable and configuration), found running as
// after a crash or a relaunch; never one of another folder or another user.
TEST_F(EngineTest, OnlyTheDaemonOfTheAgentsOwnFolderIsEndedAtQuitOrToldToReloadWhicheverRunStartedIt) {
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
    // The daemon answers PING only, so the agent's own takes the request and says nothing back.
    EXPECT_EQ(engine.reloadDefinitions(), c.ours ? Engine::Reload::refused : Engine::Reload::notAsked);
    engine.endOwnClamd();
    const auto sent = daemon.requests();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "nRELOAD\n"), c.ours ? 1 : 0) << ::testing::PrintToString(sent);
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

// A loopback port that nothing listens on now.
std::uint16_t closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

TEST_F(EngineTest, ARemoteClamdIsUsedOnlyAsNamedAndConfirmedAndNeverStarted) {
  // A folder with a clamd that could be started: with a remote one named, it never is.
  temp.write("clamav/sbin/clamd", "");
  temp.write("clamav/etc/clamd.conf", "LocalSocket " + temp.path() + "/own.sock\n");
  programs.set(folder + "/sbin/clamd", ScriptedProgram{});
  const std::string clientConf = temp.path() + "/state/remote-clamd.conf";
  ASSERT_TRUE(createDirectory(temp.path() + "/state", 0700));
  const std::string local = "127.0.0.1:" + std::to_string(closedPort());
  struct Case {
    std::string named, confirmed;
    std::optional<std::string> refusal;  // none: used
  };
  const std::vector<Case> cases = {
      {"scanner", "", "the remote clamd scanner is not used: it is not HOST:PORT"},
      {"192.0.2.1:3310", "",
       "the remote clamd 192.0.2.1:3310 is not used: it lies outside the local network (192.0.2.1) and file "
       "contents would travel to it unencrypted; confirm this host in the preferences first"},
      // A confirmation holds for the host it names only.
      {"192.0.2.1:3310", "192.0.2.2",
       "the remote clamd 192.0.2.1:3310 is not used: it lies outside the local network (192.0.2.1) and file "
       "contents would travel to it unencrypted; confirm this host in the preferences first"},
      {local, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    tp.log.clear();
    Engine engine(tp.platform, recordingNotices());
    ASSERT_EQ(engine.useRemote({c.named, "the preference RemoteClamd", c.confirmed, 1 << 20, clientConf}),
              Engine::Found::ready);
    engine.settle();
    EXPECT_EQ(engine.untrustedEngineReason(), c.refusal);
    // Never started: a refusal counts as handled (the files say why), a lost one is waited for.
    EXPECT_EQ(engine.recoverFromCrashedClamd(), c.refusal.has_value());
    EXPECT_FALSE(engine.clamdStillAlive());
    EXPECT_EQ(programs.launchesOf(folder + "/sbin/clamd"), 0);
    engine.endOwnClamd();
    if (c.refusal) {
      EXPECT_TRUE(tp.log.contains("clamd in use: none; " + *c.refusal));
      EXPECT_FALSE(fileExists(clientConf));
      continue;
    }
    EXPECT_TRUE(engine.isRemote());
    EXPECT_EQ(engine.clamdConfInUse(), clientConf);
    EXPECT_EQ(engine.clamdSocket(), std::nullopt);
    EXPECT_EQ(engine.streamMaxLength(), 1u << 20);
    struct stat info {};
    ASSERT_EQ(stat(clientConf.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto text = readFile(clientConf).value_or("");
    EXPECT_NE(text.find("TCPAddr 127.0.0.1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("StreamMaxLength 1048576\n"), std::string::npos) << text;
    EXPECT_TRUE(tp.log.contains("clamd in use: remote, " + local));
    // Lost: waited for up to the bound (the fake clock's), then files are held until it answers.
    tp.sleeper.returnAtOnce();
    EXPECT_EQ(engine.awaitRemoteClamd(), ScanHost::RemoteWait::pollForReturn);
    EXPECT_EQ(engine.awaitRemoteClamd(), ScanHost::RemoteWait::unreachable) << "one worker waits for both";
    EXPECT_TRUE(engine.holdWhileEngineUnreachable({"/a", "/b"}));
    EXPECT_TRUE(engine.awaitEngineReturn([] { return true; }).empty()) << "a stop ends the wait";
    EXPECT_EQ(engine.takeHeldFiles(), (std::vector<std::string>{"/a", "/b"}));
    const std::string told =
        "The remote clamd " + local + " is unreachable: files wait and are scanned once it answers again";
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), told), 1) << "the tooltip";
    EXPECT_EQ(std::count(notScanned.begin(), notScanned.end(), told), 1) << "one notification";
  }
}

}  // namespace
}  // namespace pembrix::test
