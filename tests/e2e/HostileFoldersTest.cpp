// SPDX-License-Identifier: GPL-2.0-or-later
// Folders made by someone else, end to end: names that would write lines of their own into the
// scan log, a volume whose names would point the scanner's words at another file, a tree far
// deeper than the old bound, and a big tree renamed over and over. The real agent, gfslogger on
// fanotify and a private clamd, as in EndToEndTest.cpp. Needs root.
#include "tests/e2e/AgentEnvironment.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestProcess.h"

#include "platform/Files.h"
#include "text/SafeText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#ifndef PEMBRIX_AGENT
#error "PEMBRIX_AGENT must name the agent's executable"
#endif

namespace pembrix::test {
namespace {

class HostileFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("gfslogger on fanotify, mounts under /mnt");
    started = std::time(nullptr);
    clamd = std::make_unique<PrivateClamd>(temp.path());
    ASSERT_NO_FATAL_FAILURE(
        startAgentDesktop(PEMBRIX_TEST_DESKTOP_SERVER, temp.path() + "/agent", bus, server, agentEnv));
  }

  void TearDown() override { quitAgent(); }

  void quitAgent() { quitOrKill(bus, agent); }

  nlohmann::json prefsWatching(const std::string& folder) const {
    return {{"PathToClamav", clamd->folder()},
            {"VaktorFolderArray", nlohmann::json::array({{{"pathName", folder}, {"WatchSubdirs", true}}})}};
  }

  void startAgent(const nlohmann::json& prefs) {
    agentEnv->writePrefs(prefs);
    agent = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, agentEnv->env);
    ASSERT_TRUE(agent->waitForOutput("All console output now going to", 20)) << agent->output();
  }

  std::string describe() { return "\n--- scan log:\n" + agentEnv->log() + "\n--- console:\n" + agent->output(); }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream in(agentEnv->log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  long residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(agent->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  TempDir temp;
  std::time_t started = 0;
  std::unique_ptr<PrivateClamd> clamd;
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<TestProcess> server;
  std::unique_ptr<AgentEnvironment> agentEnv;
  std::unique_ptr<TestProcess> agent;
};

// The line a folder's name carries: a line feed, then a stamp and an infection report of its own.
// A name holds no "/", so the forged path is made of nested folders.
const std::string kForgedTop = std::string("dir\x1b[2K\r\a") + "\n2027-01-03 14:00:00 ";
const std::string kForgedBelow = "home/VICTIM/report.pdf: Win.Trojan.Agent FOUND";

TEST_F(HostileFolders, AFolderNameWithAForgedLineLeavesNoLineTheAgentDidNotWrite) {
  const std::string& home = agentEnv->home;
  startAgent(prefsWatching(home));
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();

  const std::string outside = temp.path() + "/" + kForgedTop;
  ASSERT_TRUE(createDirectories(outside + "/" + kForgedBelow, 0755));
  ASSERT_TRUE(writeFile(outside + "/" + kForgedBelow + "/inside.txt", "clean\n"));
  ASSERT_TRUE(writeFile(outside + "/also\x1b]0;title\a\r.txt", infectedContent()));
  const std::string moved = home + "/" + kForgedTop;
  ASSERT_EQ(rename(outside.c_str(), moved.c_str()), 0);

  // Each file has its result, its name escaped; the walk's lines name the folder escaped.
  EXPECT_TRUE(agentEnv->waitForLog(safeText(moved + "/" + kForgedBelow + "/inside.txt") + ": OK")) << describe();
  EXPECT_TRUE(agentEnv->waitForLog(safeText(moved + "/also\x1b]0;title\a\r.txt") + ": " + kSignatureName + " FOUND"))
      << describe();
  EXPECT_TRUE(agentEnv->waitForLog("Checked ")) << describe();
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  quitAgent();

  // Every line starts with a stamp of this run: none is the folder's.
  const std::regex stamp(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(\.\d{3})? )");
  const std::time_t ended = std::time(nullptr);
  for (const std::string& line : logLines()) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, stamp)) << "a line without the agent's stamp: " << line;
    std::tm parts{};
    std::istringstream(match[1].str()) >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
    parts.tm_isdst = -1;
    std::time_t at = std::mktime(&parts);
    EXPECT_GE(at, started - 1) << line;
    EXPECT_LE(at, ended + 1) << line;
    EXPECT_FALSE(line.starts_with("2027-01-03 14:00:00 /home/VICTIM")) << line;
  }
  const std::string log = agentEnv->log();
  for (char c : {'\x1b', '\r', '\a'}) EXPECT_EQ(log.find(c), std::string::npos) << int(c) << describe();
}

// A file 70 folder levels down, written while the agent did not run, is found by the catch-up of
// its next start.
TEST_F(HostileFolders, AnInfectedFileSeventyLevelsDeepWrittenInAGapIsFound) {
  const std::string& home = agentEnv->home;
  startAgent(prefsWatching(home));
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  quitAgent();

  std::string folder = home + "/deep";
  for (int level = 0; level < 70; ++level) folder += "/l" + std::to_string(level);
  ASSERT_TRUE(createDirectories(folder, 0755));
  const std::string deep = folder + "/deep-infected.txt";
  ASSERT_TRUE(writeFile(deep, infectedContent()));

  startAgent(prefsWatching(home));
  EXPECT_TRUE(agentEnv->waitForLog(foundLine(deep), 60)) << describe();
  EXPECT_FALSE(agentEnv->logHas("levels deep")) << describe();
}

// The old road handed the volume to the client as a folder, and the client printed the names it
// found raw: "x", a line feed and a path read as a result for that path, which was then moved.
TEST_F(HostileFolders, AVolumeNameWithALineFeedAndAPathGetsItsOwnLineAndThatPathIsUntouched) {
  const std::string victimFolder = temp.path() + "/victim";
  const std::string victim = victimFolder + "/.profile";
  ASSERT_TRUE(createDirectories(victimFolder, 0755));
  ASSERT_TRUE(writeFile(victim, "the victim's own profile\n"));

  TestMount staging(temp.path() + "/staging");
  ASSERT_TRUE(staging.mounted()) << staging.error();
  // "x\n" + the victim's path, as folders, holding an infected file named like the victim's.
  const std::string forged = staging.point() + "/x\n" + victimFolder;
  ASSERT_TRUE(createDirectories(forged, 0755));
  ASSERT_TRUE(writeFile(forged + "/.profile", infectedContent()));
  // The relative form: "x", a line feed and a bare name.
  ASSERT_TRUE(writeFile(staging.point() + "/x\n.bash_logout", infectedContent()));
  char point[] = "/mnt/pembrix-e2e-hostile-XXXXXX";
  ASSERT_TRUE(mkdtemp(point));

  const std::string quarantine = temp.path() + "/quarantine";
  auto prefs = prefsWatching(agentEnv->home);
  prefs["VaktorScanVolumes"] = true;
  prefs["VaktorQuarantineFiles"] = true;
  prefs["QuarantineFolder"] = quarantine;
  startAgent(prefs);
  ASSERT_TRUE(agentEnv->waitUntilScanning(agentEnv->home)) << describe();
  {
    TestMount volume(staging.point(), point);
    ASSERT_TRUE(volume.mounted()) << volume.error();
    const std::string onVolume = std::string(point) + "/x\n" + victimFolder + "/.profile";
    EXPECT_TRUE(agentEnv->waitForLog(safeText(onVolume) + ": " + kSignatureName + " FOUND", 60)) << describe();
    EXPECT_TRUE(
        agentEnv->waitForLog(safeText(std::string(point) + "/x\n.bash_logout") + ": " + kSignatureName + " FOUND"))
        << describe();
    ASSERT_TRUE(agentEnv->waitUntilScanning(agentEnv->home)) << describe();
    // The volume's files were moved by their real names, and nothing else.
    EXPECT_FALSE(fileExists(onVolume)) << describe();
    EXPECT_EQ(contentsOf(victim), "the victim's own profile\n");
    for (const std::string& line : logLines()) {
      EXPECT_EQ(line.find(" " + victim + ":"), std::string::npos) << line;
      EXPECT_EQ(line.find(" .bash_logout"), std::string::npos) << line;
    }
  }
  rmdir(point);
}

// How many times the scan log says a walk of `folder` started.
int walksOf(const std::vector<std::string>& lines, const std::string& folder) {
  int count = 0;
  for (const auto& line : lines) {
    if (line.find("] Checking " + folder + " (") != std::string::npos) ++count;
  }
  return count;
}

// Once renamed, every name of the tree is a new arrival: it costs at most one walk each, and the
// memory the walks took is given back. The tree is the size the attack used; its files are empty,
// which the queue settles without a scan, so the test measures the walks, not the engine.
TEST_F(HostileFolders, ABigTreeRenamedFiveTimesIsWalkedAtMostOncePerRenameAndTheMemoryReturns) {
  const std::string& home = agentEnv->home;
  startAgent(prefsWatching(home));
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  const long baseline = residentKiB();
  ASSERT_GT(baseline, 0);

  constexpr int kFiles = 200'000, kPerFolder = 1000;
  const std::string outside = temp.path() + "/tree";
  for (int folder = 0; folder < kFiles / kPerFolder; ++folder) {
    const std::string sub = outside + "/f" + std::to_string(folder);
    ASSERT_TRUE(createDirectories(sub, 0755));
    for (int i = 0; i < kPerFolder; ++i) {
      int fd = open((sub + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
  }
  std::vector<std::string> names;
  std::string previous = outside;
  for (int round = 0; round < 5; ++round) {
    names.push_back(home + "/tree-" + std::to_string(round));
    ASSERT_EQ(rename(previous.c_str(), names.back().c_str()), 0);
    previous = names.back();
  }
  // The last name is walked whole, and the agent comes back to an ordinary pace.
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& line : logLines()) {
          if (line.find("entries in " + names.back() + ": ") != std::string::npos) return true;
        }
        return false;
      },
      120))
      << describe();
  ASSERT_TRUE(agentEnv->waitUntilScanning(home, 120)) << describe();
  auto lines = logLines();
  int walks = 0;
  for (const auto& name : names) walks += walksOf(lines, name);
  EXPECT_LE(walks, 5) << describe();
  EXPECT_GE(walksOf(lines, names.back()), 1) << describe();

  // Given back once the queue has settled the files. A sanitizer's allocator keeps what is freed
  // in a quarantine of its own, so the bound holds in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kPlainAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  constexpr bool kPlainAllocator = false;
#else
  constexpr bool kPlainAllocator = true;
#endif
#else
  constexpr bool kPlainAllocator = true;
#endif
  long now = residentKiB();
  auto givenBack = [&] {
    now = residentKiB();
    return now <= baseline + 40 * 1024;
  };
  bool returned = !kPlainAllocator || waitFor(givenBack, 90);
  EXPECT_TRUE(returned) << "resident " << now << " KiB, " << baseline << " KiB before the tree";
  std::cout << "walks " << walks << ", resident " << baseline << " KiB before, " << now << " KiB after\n";
}

// A shell loop renaming one folder back and forth: the arrivals of that folder collapse into
// the walk that waits for it, and a burst costs one line, not a walk each.
TEST_F(HostileFolders, ARenameLoopCostsAFewWalksNotOneEach) {
  const std::string& home = agentEnv->home;
  startAgent(prefsWatching(home));
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  const std::string a = home + "/loop-a", b = home + "/loop-b";
  ASSERT_TRUE(createDirectories(temp.path() + "/loop", 0755));
  for (int i = 0; i < 100; ++i) {
    int fd = open((temp.path() + "/loop/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_EQ(rename((temp.path() + "/loop").c_str(), a.c_str()), 0);
  constexpr int kRenames = 2000;
  for (int i = 0; i < kRenames; ++i) {
    ASSERT_EQ(rename(i % 2 ? b.c_str() : a.c_str(), i % 2 ? a.c_str() : b.c_str()), 0);
  }
  // kRenames is even: the folder ends as loop-a. Whatever waited is walked by then.
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& line : logLines()) {
          if (line.find("entries in " + a + ": 100 files queued") != std::string::npos ||
              line.find("entries in " + home + ": ") != std::string::npos)
            return true;
        }
        return false;
      },
      60))
      << describe();
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  auto lines = logLines();
  int walks = walksOf(lines, a) + walksOf(lines, b);
  // At most a burst's worth one by one, then one walk of the watched folder for the rest.
  EXPECT_LE(walks, 17) << describe();
  EXPECT_LE(lines.size(), 200u) << describe();
  std::cout << kRenames << " renames: " << walks << " walks, " << lines.size() << " log lines\n";
}

}  // namespace
}  // namespace pembrix::test
