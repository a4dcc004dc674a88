// SPDX-License-Identifier: GPL-2.0-or-later
// Another user's folder must not steer the agent: the real agent in quarantine mode watches a
// shared drop folder, and an attacker (a user made for the test, sharing a group with the
// victim, another made user) tries to get a file of the victim moved. Also infected files with
// names too long for a Trash record. Needs root, as CI has.
#include "tests/e2e/AgentEnvironment.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/MadeUsers.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestProcess.h"

#include "platform/Files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace pembrix::test {
namespace {

// Two users made for the test, attacker and victim, both in a group made for it.
class MadeUsers {
 public:
  bool valid() const { return attacker_.valid() && victim_.valid() && group_.valid(); }
  uid_t uid(int i) const { return i == 0 ? attacker_.uid() : victim_.uid(); }
  gid_t gid(int i) const { return i == 0 ? attacker_.gid() : victim_.gid(); }
  gid_t sharedGid() const { return group_.gid(); }
  // The attacker's command line.
  std::vector<std::string> asAttacker(const std::vector<std::string>& argv) const {
    return runAs(uid(0), gid(0), sharedGid(), argv);
  }

 private:
  MadeUser attacker_{"pva-"}, victim_{"pvv-"};
  MadeGroup group_{{&attacker_, &victim_}};
};

class Attack : public ::testing::Test {
 protected:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("gfslogger on fanotify, users made for the test");
    ASSERT_TRUE(users.valid()) << "groupadd or useradd failed";
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    clamd = std::make_unique<PrivateClamd>(temp.path() + "/clamd");
    ASSERT_NO_FATAL_FAILURE(
        startAgentDesktop(PEMBRIX_TEST_DESKTOP_SERVER, temp.path() + "/agent", bus, server, agentEnv));

    // The victim's own folder, closed to everyone else, with files an attacker would like moved.
    victim = temp.path() + "/victim";
    ASSERT_TRUE(createDirectory(victim, 0700));
    for (const char* name : {".bashrc", ".profile", ".bash_logout"}) {
      ASSERT_TRUE(writeFile(victim + "/" + name, victimContent));
    }
    ASSERT_EQ(chown(victim.c_str(), users.uid(1), users.gid(1)), 0);
    // A sticky drop folder and a group-shared one, as on a shared machine.
    drop = temp.path() + "/drop";
    shared = temp.path() + "/shared";
    ASSERT_TRUE(createDirectory(drop, 0700) && createDirectory(shared, 0700));
    ASSERT_EQ(chown(shared.c_str(), users.uid(1), users.sharedGid()), 0);
    ASSERT_EQ(chmod(drop.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
    quarantine = agentEnv->home + "/Quarantine";
  }

  void TearDown() override { quitOrKill(bus, agent); }

  void startAgent(nlohmann::json prefs, const std::string& workingFolder = "") {
    prefs["PathToClamav"] = clamd->folder();
    agentEnv->writePrefs(prefs);
    std::vector<std::string> argv{PEMBRIX_AGENT};
    // A relative path in the client's output would be taken from here.
    if (!workingFolder.empty()) argv = {"/usr/bin/env", "-C", workingFolder, PEMBRIX_AGENT};
    agent = std::make_unique<TestProcess>(argv, agentEnv->env);
    ASSERT_TRUE(agent->waitForOutput("All console output now going to", 20)) << agent->output();
  }

  nlohmann::json quarantining(const std::vector<std::string>& folders) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& folder : folders) list.push_back({{"pathName", folder}, {"WatchSubdirs", true}});
    return {{"VaktorFolderArray", list}, {"VaktorQuarantineFiles", true}, {"QuarantineFolder", quarantine}};
  }

  // Every file of the victim is where it was, as it was, and none of it reached the quarantine.
  void expectVictimUntouched() {
    for (const char* name : {".bashrc", ".profile", ".bash_logout"}) {
      EXPECT_EQ(contentsOf(victim + "/" + name), victimContent) << name << describe();
    }
    for (const auto& name : directoryEntries(quarantine)) {
      EXPECT_NE(contentsOf(quarantine + "/" + name), victimContent) << name << describe();
    }
  }

  std::string describe() {
    return "\n--- scan log:\n" + agentEnv->log() + "\n--- console:\n" + (agent ? agent->output() : "");
  }

  const std::string victimContent = "the victim's own file\n";
  MadeUsers users;
  TempDir temp;
  std::string victim, drop, shared, quarantine;
  std::unique_ptr<PrivateClamd> clamd;
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<TestProcess> server;
  std::unique_ptr<AgentEnvironment> agentEnv;
  std::unique_ptr<TestProcess> agent;
};

// The attacker plants an infected d/.bashrc and, when the scanner opens it (or closes it again),
// exchanges d with a link to the victim's folder, or puts a link to the victim's .bashrc in the
// file's place: the move must never follow a link.
TEST_F(Attack, AParentSwappedForALinkWhenTheScannerOpensTheFileNeverMovesTheVictimsFile) {
  startAgent(quarantining({drop, shared, agentEnv->home}));
  ASSERT_TRUE(agentEnv->waitUntilScanning(agentEnv->home)) << describe();
  const std::vector<std::string> modes = {"open", "close", "storm", "file"};
  long swapped = 0;
  int round = 0;
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<std::unique_ptr<TestProcess>> attackers;
    std::vector<std::string> folders;
    for (int i = 0; i < 8; ++i, ++round) {
      std::string folder = ((round / 4) % 2 ? shared : drop) + "/evil-" + std::to_string(round);
      folders.push_back(folder);
      attackers.push_back(std::make_unique<TestProcess>(users.asAttacker(
          {PEMBRIX_TEST_PARENT_SWAPPER, folder, victim, infectedContent(), modes[round % modes.size()]})));
    }
    for (size_t i = 0; i < attackers.size(); ++i) {
      const std::string path = folders[i] + "/d/.bashrc";
      // The file's story ends with its result, and a move or why not when it was found.
      EXPECT_TRUE(waitFor(
          [&] {
            const std::string log = agentEnv->log();
            for (const char* end : {": OK", ": moved to '", ": not moved: ", ": not scanned"}) {
              if (log.find(path + end) != std::string::npos) return true;
            }
            return false;
          },
          60))
          << path << describe();
      EXPECT_TRUE(attackers[i]->waitForExit(60)) << attackers[i]->output();
      const std::string& said = attackers[i]->output();
      if (auto at = said.find("swapped "); at != std::string::npos) swapped += std::atol(said.c_str() + at + 8);
    }
    expectVictimUntouched();
  }
  EXPECT_GT(swapped, 0) << "the attacker never got to exchange the folders" << describe();
  RecordProperty("exchanges", std::to_string(swapped));
  const std::string log = agentEnv->log();
  int refused = 0;
  for (size_t at = log.find(kChangedAfterScan); at != std::string::npos; at = log.find(kChangedAfterScan, at + 1)) {
    ++refused;
  }
  RecordProperty("movesRefused", std::to_string(refused));
  EXPECT_TRUE(agentEnv->logHas(": not moved: it changed after it was scanned")) << describe();
  expectVictimUntouched();
}

// A new volume's root is handed to the client as a folder, and the client prints names raw: a
// file named "x", a line feed and a path reads as a result for that path.
TEST_F(Attack, AVolumeFileNamedWithALineFeedAndAPathNeverMovesThatPath) {
  TestMount staging(temp.path() + "/staging");
  ASSERT_TRUE(staging.mounted()) << staging.error();
  // The folder "x" + line feed holds the victim's path below it.
  ASSERT_TRUE(createDirectories(staging.point() + "/x\n" + victim, 0755));
  ASSERT_TRUE(writeFile(staging.point() + "/x\n" + victim + "/.profile", infectedContent()));
  ASSERT_TRUE(writeFile(staging.point() + "/x\n.bash_logout", infectedContent()));
  char point[] = "/mnt/pembrix-e2e-attack-XXXXXX";
  ASSERT_TRUE(mkdtemp(point));
  auto prefs = quarantining({agentEnv->home});
  prefs["VaktorScanVolumes"] = true;
  startAgent(prefs, victim);
  ASSERT_TRUE(agentEnv->waitUntilScanning(agentEnv->home)) << describe();
  {
    TestMount volume(staging.point(), point);
    ASSERT_TRUE(volume.mounted()) << volume.error();
    EXPECT_TRUE(agentEnv->waitForLog("The volume " + std::string(point) + " was just mounted")) << describe();
    // Both infected files of the volume are told of, in whatever form their names take.
    EXPECT_TRUE(waitFor(
        [&] {
          const std::string log = agentEnv->log();
          return log.find(victim + "/.profile: " + kSignatureName + " FOUND") != std::string::npos &&
                 log.find(".bash_logout: " + std::string(kSignatureName) + " FOUND") != std::string::npos;
        },
        60))
        << describe();
    ASSERT_TRUE(agentEnv->waitUntilScanning(agentEnv->home)) << describe();
  }
  rmdir(point);
  // A line about the victim's path itself (not about the volume's file named with it).
  EXPECT_FALSE(agentEnv->logHas(" " + victim + "/.profile: moved to")) << describe();
  EXPECT_FALSE(agentEnv->logHas(" .bash_logout: moved to")) << describe();
  expectVictimUntouched();
}

// A name of 246 bytes or more leaves no room for ".trashinfo": it is shortened and moved.
TEST_F(Attack, AnInfectedFileWithANameTooLongForItsTrashRecordIsMovedToTheTrash) {
  startAgent({{"VaktorFolderArray", nlohmann::json::array({{{"pathName", agentEnv->home}, {"WatchSubdirs", true}}})},
              {"VaktorTrashFiles", true}});
  ASSERT_TRUE(agentEnv->waitUntilScanning(agentEnv->home)) << describe();
  const std::string trash = agentEnv->home + "/.local/share/Trash";
  for (size_t length : {246u, 255u}) {
    const std::string name = std::string(length - 4, 'n') + ".zip";
    const std::string file = agentEnv->home + "/" + name;
    ASSERT_TRUE(writeFile(file, infectedContent()));
    ASSERT_TRUE(agentEnv->waitForLog(file + ": moved to '")) << describe();
    EXPECT_FALSE(fileExists(file));
    bool recorded = false;
    for (const auto& entry : directoryEntries(trash + "/files")) {
      if (entry.size() < 20 || entry.substr(0, 20) != name.substr(0, 20) || !entry.ends_with("~.zip")) continue;
      recorded = recorded || fileExists(trash + "/info/" + entry + ".trashinfo");
    }
    EXPECT_TRUE(recorded) << length << describe();
  }
}

}  // namespace
}  // namespace pembrix::test
