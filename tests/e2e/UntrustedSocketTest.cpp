// SPDX-License-Identifier: GPL-2.0-or-later
// A clamd socket that another user could replace is never used, as an attacker who shares a
// group with the user would try it: the real agent (offscreen, private session bus with a test
// notification server), the real gfslogger on fanotify and clamdscan, ClamAV folders made by the
// folder script, and a fake clamd that records every connection it gets. Needs root, as CI has.
#include "tests/e2e/AgentEnvironment.h"
#include "tests/support/MadeUsers.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"

#include "platform/Files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <sstream>

#ifndef PEMBRIX_AGENT
#error "PEMBRIX_AGENT must name the agent's executable"
#endif

namespace pembrix::test {
namespace {

size_t occurrences(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

class UntrustedSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("gfslogger on fanotify, and users of the test's own");
    ASSERT_TRUE(victim.valid() && attacker.valid()) << "useradd failed";
    ASSERT_TRUE(shared.valid()) << "groupadd failed";
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(
        startAgentDesktop(PEMBRIX_TEST_DESKTOP_SERVER, temp.path() + "/agent", bus, server, agentEnv));
  }

  void TearDown() override {
    stopAgent();
    fake.reset();
    // The daemons the agents started (by PID): a refused one is never started at all.
    for (const auto& config : configs) {
      for (int pid : clamdsWithConfig(config)) kill(pid, SIGKILL);
    }
  }

  // A ClamAV folder whose clamd.conf names `socket`; no daemon runs for it.
  std::string clamavFolder(const std::string& name, const std::string& socket) {
    std::string folder = temp.path() + "/" + name;
    auto [status, output] = runToEnd({"bash", std::string(PEMBRIX_SOURCE_DIR) + "/scripts/prepare-clamav-folder.sh",
                                      "--test-db", folder, "--socket", socket});
    EXPECT_EQ(status, 0) << output;
    configs.push_back(folder + "/etc/clamd.conf");
    return folder;
  }

  void startAgent(const std::string& clamav) {
    agentEnv->writePrefs(
        {{"PathToClamav", clamav},
         {"VaktorFolderArray", nlohmann::json::array({{{"pathName", agentEnv->home}, {"WatchSubdirs", true}}})}});
    agent = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, agentEnv->env);
    ASSERT_TRUE(agent->waitForOutput("All console output now going to", 20)) << agent->output();
  }

  void stopAgent() { quitOrKill(bus, agent); }

  // The attacker's fake clamd on `socket`, run as `user` with the shared group.
  void startFake(const std::string& socket, uid_t uid, gid_t gid) {
    record = temp.path() + "/fake-record";
    fake = std::make_unique<TestProcess>(runAs(uid, gid, shared.gid(), {PEMBRIX_TEST_FAKE_CLAMD, socket, record}));
    ASSERT_TRUE(fake->waitForOutput("ready", 10)) << fake->output();
  }
  std::string recorded() const { return contentsOf(record); }

  // Writes probe files into the watched folder until one has a line: the logger watches. Then
  // gives the others time for theirs, so that no batch of them still runs.
  bool waitUntilLogged(const std::string& expectedAfterPath, double seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::string> probes;
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      probes.push_back(agentEnv->home + "/probe-" + std::to_string(i) + ".txt");
      if (!writeFile(probes.back(), "clean probe\n")) return false;
      if (!agentEnv->waitForLog(probes.back() + expectedAfterPath, 3)) continue;
      // One written before the logger watched has no event and is in no batch.
      for (const auto& probe : probes) (void)agentEnv->waitForLog(probe + ": ", 5);
      return true;
    }
    return false;
  }

  std::string describe() {
    return "\n--- scan log:\n" + agentEnv->log() + "\n--- console:\n" + (agent ? agent->output() : "") +
           "\n--- fake clamd's record:\n" + recorded() + "\n--- notifications:\n" + server->output();
  }

  MadeUser victim, attacker;
  MadeGroup shared{{&victim, &attacker}};
  TempDir temp;
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<TestProcess> server;
  std::unique_ptr<AgentEnvironment> agentEnv;
  std::unique_ptr<TestProcess> agent;
  std::unique_ptr<TestProcess> fake;
  std::string record;
  std::vector<std::string> configs;
};

// The socket's path passes through a folder that the shared group may write. The agent starts no
// clamd with that configuration; the attacker puts a fake clamd's socket in place (renamed over
// the real name, or in a folder of the user's renamed away and made anew); every file, an infected
// one too, says that it was not scanned and why, and the fake gets nothing.
TEST_F(UntrustedSocket, ASocketInAGroupWritableFolderGetsNoScanAndEveryFileSaysWhy) {
  const std::string share = temp.path() + "/share";
  ASSERT_EQ(mkdir(share.c_str(), 02775), 0);
  ASSERT_EQ(chown(share.c_str(), 0, shared.gid()), 0);
  ASSERT_EQ(chmod(share.c_str(), 02775), 0);
  const struct {
    const char* what;
    std::string socket;
    std::string refusedBecause;
    // The attacker's move once the agent runs: a fake clamd listening on the socket's name.
    std::function<void(const std::string& socket)> attack;
  } cases[] = {
      {"the socket directly in the group-writable folder, a fake renamed over it", share + "/clamd.sock",
       "users of another group can write the folder " + share,
       [&](const std::string& socket) {
         startFake(share + "/fake.sock", attacker.uid(), attacker.gid());
         ASSERT_EQ(
             runToEnd(runAs(attacker.uid(), attacker.gid(), shared.gid(), {"mv", "-f", share + "/fake.sock", socket}))
                 .first,
             0);
       }},
      {"the user's 0700 folder inside it, renamed away and made anew by the attacker", share + "/victim-run/clamd.sock",
       "users of another group can write the folder " + share,
       [&](const std::string& socket) {
         const std::string folder = share + "/victim-run";
         ASSERT_EQ(runToEnd(runAs(attacker.uid(), attacker.gid(), shared.gid(),
                                  {"bash", "-c", "mv \"$1\" \"$1.away\" && mkdir -m 0755 \"$1\"", "-", folder}))
                       .first,
                   0);
         startFake(socket, attacker.uid(), attacker.gid());
       }},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string clamav = clamavFolder("clamav-" + std::to_string(row++), c.socket);
    const size_t notesBefore = server->output().size();
    startAgent(clamav);
    const std::string words = "not scanned: the clamd socket " + c.socket + " is not trusted: " + c.refusedBecause;
    ASSERT_TRUE(waitUntilLogged(": " + words)) << describe();
    c.attack(c.socket);
    const std::string clean = agentEnv->home + "/clean-" + std::to_string(row) + ".txt";
    const std::string infected = agentEnv->home + "/infected-" + std::to_string(row) + ".txt";
    ASSERT_TRUE(writeFile(clean, "nothing to see\n", 0600));
    ASSERT_TRUE(writeFile(infected, infectedContent(), 0600));
    EXPECT_TRUE(agentEnv->waitForLog(clean + ": " + words)) << describe();
    EXPECT_TRUE(agentEnv->waitForLog(infected + ": " + words)) << describe();
    const std::string log = agentEnv->log();
    EXPECT_FALSE(agentEnv->logHas(okLine(clean))) << describe();
    EXPECT_FALSE(agentEnv->logHas(okLine(infected))) << describe();
    EXPECT_TRUE(clamdsWithConfig(configs.back()).empty()) << "no clamd is started on that socket" << describe();
    EXPECT_EQ(occurrences(server->output().substr(notesBefore), "is not trusted"), 1u)
        << "one notification" << describe();
    stopAgent();
    EXPECT_EQ(recorded(), "") << "the fake clamd got nothing, not even a PING or the QUIT at the end" << describe();
    fake.reset();
  }
}

// The socket's path is trusted at the start; then its folder is renamed away and another, of the
// same owner and mode, made in its place with a fake clamd of a trusted user in it. Only the
// folder's identity tells them apart: the next batch is refused, and with --fdpass the fake would
// otherwise have been handed the user's private file.
TEST_F(UntrustedSocket, ASocketFolderReplacedAfterTheStartGetsNoScan) {
  const std::string folder = temp.path() + "/run", socket = folder + "/clamd.sock";
  const std::string clamav = clamavFolder("clamav", socket);
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  startAgent(clamav);
  ASSERT_TRUE(waitUntilLogged(": OK")) << describe();

  ASSERT_EQ(rename(folder.c_str(), (folder + ".away").c_str()), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  startFake(socket, 0, 0);
  const size_t notesBefore = server->output().size();
  const std::string secret = agentEnv->home + "/bank.txt";
  ASSERT_TRUE(writeFile(secret, "victim bank PIN 1234\n" + infectedContent(), 0600));
  const std::string words = "not scanned: the clamd socket " + socket +
                            " is not trusted: a folder on the way to it was replaced since it was examined";
  EXPECT_TRUE(agentEnv->waitForLog(secret + ": " + words)) << describe();
  const std::string later = agentEnv->home + "/later.txt";
  ASSERT_TRUE(writeFile(later, "nothing to see\n", 0600));
  EXPECT_TRUE(agentEnv->waitForLog(later + ": " + words)) << "refused until the next start" << describe();
  EXPECT_FALSE(agentEnv->logHas(okLine(secret))) << describe();
  EXPECT_TRUE(waitFor([&] { return occurrences(server->output().substr(notesBefore), "is not trusted") >= 1; }, 10))
      << describe();
  stopAgent();
  EXPECT_EQ(occurrences(server->output().substr(notesBefore), "is not trusted"), 1u)
      << "one notification" << describe();
  EXPECT_EQ(recorded(), "") << "the fake clamd got nothing" << describe();
  EXPECT_TRUE(waitFor([&] { return clamdsWithConfig(configs.back()).empty(); }, 20))
      << "the agent's own clamd is ended by its PID, not through the socket" << describe();
}

}  // namespace
}  // namespace pembrix::test
