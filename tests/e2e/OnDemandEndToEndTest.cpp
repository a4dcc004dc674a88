// SPDX-License-Identifier: GPL-2.0-or-later
// pembrix-scan as a user runs it, against the real agent (offscreen, a private home and session
// bus), the real gfslogger and a private clamd: each path its line, the summary, the exit status;
// no agent, no scan.
#include "tests/e2e/AgentEnvironment.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"

#include "platform/Files.h"
#include "text/SafeText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#ifndef PEMBRIX_AGENT
#error "PEMBRIX_AGENT must name the agent's executable"
#endif

namespace pembrix::test {
namespace {

// The lines of `output` without their "YYYY-MM-DD HH:MM:SS " stamp, those that have one.
std::vector<std::string> resultLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 20 && line[4] == '-' && line[13] == ':' && line[19] == ' ') lines.push_back(line.substr(20));
  }
  return lines;
}

class OnDemandEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("gfslogger on fanotify");
    clamd = std::make_unique<PrivateClamd>(temp.path() + "/clamd");
    ASSERT_NO_FATAL_FAILURE(
        startAgentDesktop(PEMBRIX_TEST_DESKTOP_SERVER, temp.path() + "/agent", bus, server, agentEnv));
  }
  void TearDown() override { quitOrKill(bus, agent); }

  void startAgent() {
    const std::string watched = agentEnv->home + "/watched";
    ASSERT_TRUE(createDirectories(watched, 0700));
    agentEnv->writePrefs(
        {{"PathToClamav", clamd->folder()},
         {"VaktorFolderArray", nlohmann::json::array({{{"pathName", watched}, {"WatchSubdirs", true}}})},
         {"ExcludePatterns",
          nlohmann::json::array(
              {{{"excludeEnabled", true}, {"excludeRegEx", false}, {"excludePattern", "keep-out"}}})}});
    agent = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, agentEnv->env);
    ASSERT_TRUE(agentEnv->waitUntilScanning(watched)) << agentEnv->describe(agent.get());
  }

  // pembrix-scan with `args`, run from `folder`, to its end: its exit status and output.
  std::pair<int, std::string> scan(const std::vector<std::string>& args, const std::string& folder = "/") {
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", folder, PEMBRIX_SCAN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runToEnd(argv, agentEnv->env, 120);
  }

  TempDir temp;
  std::unique_ptr<PrivateClamd> clamd;
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<TestProcess> server;
  std::unique_ptr<AgentEnvironment> agentEnv;
  std::unique_ptr<TestProcess> agent;
};

TEST_F(OnDemandEndToEnd, EachPathItsLineTheSummaryAndTheExitStatus) {
  // With no agent on the bus: said so, and nothing scanned.
  {
    auto [status, output] = scan({"/etc/hostname"});
    EXPECT_EQ(status, 2) << output;
    EXPECT_NE(output.find("PembrixVaktor is not running"), std::string::npos) << output;
  }
  ASSERT_NO_FATAL_FAILURE(startAgent());
  const std::string found = std::string(": ") + kSignatureName + " FOUND";
  // Outside the watched folder: only a request scans it.
  const std::string mixed = temp.path() + "/stick/mixed";
  const std::string infected = writeTestFile(mixed + "/infected.txt", true);
  const std::string clean = writeTestFile(mixed + "/clean.txt", false);
  const std::string newline = writeTestFile(mixed + "/two\nlines.txt", true);
  const std::string odd = writeTestFile(mixed + "/caf\xe9.txt", false);
  const std::string excluded = writeTestFile(mixed + "/keep-out.txt", true);
  const std::string cleanFolder = temp.path() + "/stick/clean";
  const std::vector<std::string> cleanFiles = {writeTestFile(cleanFolder + "/a.txt", false),
                                               writeTestFile(cleanFolder + "/deeper/b.txt", false)};
  const std::string missing = temp.path() + "/stick/missing.txt";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string folder;
    int status;
    std::vector<std::string> lines;  // the result lines, in any order, then the summary
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"a folder of every kind: each its line, infected wins",
       {mixed},
       "/",
       1,
       {infected + found, clean + ": OK", safeText(newline) + found, safeText(odd) + ": OK",
        excluded + ": not scanned, excluded by an exclusion pattern"},
       "5 files scanned: 2 clean, 2 infected, 0 not scanned, 1 excluded"},
      {"a clean folder, given relative to the working folder",
       {"clean"},
       temp.path() + "/stick",
       0,
       {cleanFiles[0] + ": OK", cleanFiles[1] + ": OK"},
       "2 files scanned: 2 clean, 0 infected, 0 not scanned"},
      {"a missing path", {missing, "--no-summary"}, "/", 2, {missing + ": not scanned: no such file or folder"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, output] = scan(c.args, c.folder);
    EXPECT_EQ(status, c.status) << output;
    auto lines = resultLines(output);
    std::vector<std::string> expected = c.lines;
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected) << output;
    if (c.summary.empty()) {
      EXPECT_EQ(output.find("files scanned"), std::string::npos) << output;
    } else {
      EXPECT_TRUE(output.ends_with("\n" + c.summary + "\n")) << output;
    }
    // The same lines are in the scan log.
    for (const auto& line : c.lines) EXPECT_TRUE(agentEnv->logHas(line)) << line;
  }
}

TEST_F(OnDemandEndToEnd, TheAgentOffersFilesItsScriptOnceAndTheScriptScansEachPathWhole) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  const std::string script = agentEnv->home + "/.local/share/nautilus/scripts/Scan with PembrixVaktor";
  struct stat st {};
  ASSERT_EQ(stat(script.c_str(), &st), 0) << "the agent wrote no script for Files";
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(contentsOf(script), contentsOf(sourceDir() + "/resources/desktop/Scan with PembrixVaktor"));

  // Files runs it with the selected paths as its arguments; the script finds pembrix-scan on PATH.
  const std::string spaced = writeTestFile(temp.path() + "/sel/with space.txt", false);
  const std::string twoLines = writeTestFile(temp.path() + "/sel/two\nlines.txt", true);
  std::map<std::string, std::string> env = agentEnv->env;
  env["PATH"] = parentPath(PEMBRIX_SCAN) + ":/usr/bin:/bin";
  auto [status, output] = runToEnd({script, spaced, twoLines}, env, 120);
  EXPECT_EQ(status, 1) << output;
  auto lines = resultLines(output);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{safeText(twoLines) + ": " + kSignatureName + " FOUND", spaced + ": OK"}))
      << output;

  // Offered once: a script the user removed stays removed at the next start.
  quitOrKill(bus, agent);
  ASSERT_EQ(unlink(script.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(startAgent());
  EXPECT_FALSE(fileExists(script));
}

}  // namespace
}  // namespace pembrix::test
