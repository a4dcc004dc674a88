// SPDX-License-Identifier: GPL-2.0-or-later
// The road of a file, end to end: the real agent (offscreen, on a private session bus with a
// test notification server) watching a temporary home with the real gfslogger on fanotify and a
// private clamd with the test signatures; results are read from the scan log. Also new volumes
// mounted under /mnt, and the privilege repair of a logger without its rights, with the agent
// run as a plain user. Needs root, as CI has.
#include "tests/e2e/AgentEnvironment.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/JournalServer.h"
#include "tests/support/MadeUsers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestProcess.h"

#include "platform/Files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <cstring>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>

#ifndef PEMBRIX_AGENT
#error "PEMBRIX_AGENT must name the agent's executable"
#endif

namespace pembrix::test {
namespace {

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("gfslogger on fanotify, mounts under /mnt");
    clamd = std::make_unique<PrivateClamd>(temp.path());
    ASSERT_NO_FATAL_FAILURE(
        startAgentDesktop(PEMBRIX_TEST_DESKTOP_SERVER, temp.path() + "/agent", bus, server, agentEnv));
  }

  void TearDown() override { quitOrKill(bus, agent); }

  nlohmann::json prefsWatching(const std::string& folder, bool subdirs) const {
    return {{"PathToClamav", clamd->folder()},
            {"VaktorFolderArray", nlohmann::json::array({{{"pathName", folder}, {"WatchSubdirs", subdirs}}})}};
  }

  void startAgent(const nlohmann::json& prefs) {
    agentEnv->writePrefs(prefs);
    agent = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, agentEnv->env);
    ASSERT_TRUE(agent->waitForOutput("All console output now going to", 20))
        << "waited 20 s for the console to name the scan log\n"
        << agent->output() << processReport(agent->pid());
  }

  std::string describe() { return agentEnv->describe(agent.get()); }

  TempDir temp;
  std::unique_ptr<PrivateClamd> clamd;
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<TestProcess> server;
  std::unique_ptr<AgentEnvironment> agentEnv;
  std::unique_ptr<TestProcess> agent;
};

TEST_F(EndToEnd, AWrittenOrMovedInfectedFileIsFoundACleanOneIsOkAndTheTrashIsLeftAlone) {
  const std::string& home = agentEnv->home;
  const std::string trash = home + "/.local/share/Trash/files";
  ASSERT_TRUE(createDirectories(trash, 0700));
  JournalServer journal(agentEnv->journalSocket);
  ASSERT_TRUE(journal.bound());
  startAgent(prefsWatching(home, true));
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();

  // Written in place.
  const std::string infected = home + "/infected.txt";
  ASSERT_TRUE(writeFile(infected, infectedContent()));
  EXPECT_TRUE(agentEnv->waitForLog(foundLine(infected))) << describe();
  // The body names the file and its folder.
  EXPECT_TRUE(server->waitForOutput("infected.txt in " + home, 20)) << "no notification names the file\n"
                                                                    << server->output();
  // The journal the agent was given has the detection with its fields.
  std::vector<std::string> entries;
  auto detection = [&]() -> std::optional<JournalEntry> {
    for (const auto& datagram : entries) {
      auto entry = parseEntry(datagram);
      if (entry && entry->count("PEMBRIX_PATH") && entry->at("PEMBRIX_PATH") == infected) return entry;
    }
    return std::nullopt;
  };
  EXPECT_TRUE(waitFor(
      [&] {
        for (auto& datagram : journal.receive(0.2)) entries.push_back(std::move(datagram));
        return detection().has_value();
      },
      20))
      << entries.size() << " entries, none for " << infected;
  if (auto entry = detection()) {
    EXPECT_EQ(entry->at("PEMBRIX_SIGNATURE"), kSignatureName);
    EXPECT_EQ(entry->at("SYSLOG_IDENTIFIER"), "pembrix-vaktor");
  }

  // Moved in from outside the watched folder.
  const std::string outside = temp.path() + "/outside.txt";
  const std::string movedIn = home + "/sub/moved-in.txt";
  ASSERT_TRUE(createDirectories(home + "/sub", 0700));
  ASSERT_TRUE(writeFile(outside, infectedContent()));
  ASSERT_EQ(rename(outside.c_str(), movedIn.c_str()), 0);
  EXPECT_TRUE(agentEnv->waitForLog(foundLine(movedIn))) << describe();

  // In the Trash: not scanned. The clean file after it shows that the watcher got that far.
  const std::string trashed = trash + "/trashed.txt";
  ASSERT_TRUE(writeFile(trashed, infectedContent()));
  const std::string clean = home + "/clean.txt";
  ASSERT_TRUE(writeFile(clean, "nothing to see\n"));
  EXPECT_TRUE(agentEnv->waitForLog(okLine(clean))) << describe();
  EXPECT_FALSE(agentEnv->logHas(trashed)) << describe();
}

TEST_F(EndToEnd, ANewVolumeIsScannedWholeOnlyWhenAskedAndAWatchedOneOnlyLogs) {
  const std::string watched = agentEnv->home;
  // Each volume's content is there the moment it appears: a tmpfs bound into /mnt.
  TestMount staging(temp.path() + "/staging");
  ASSERT_TRUE(staging.mounted()) << staging.error();
  ASSERT_TRUE(writeFile(staging.point() + "/on-the-volume.txt", infectedContent()));
  char scanned[] = "/mnt/pembrix-e2e-scan-XXXXXX";
  char watchedVolume[] = "/mnt/pembrix-e2e-watched-XXXXXX";
  ASSERT_TRUE(mkdtemp(scanned) && mkdtemp(watchedVolume));

  auto prefs = prefsWatching(watched, true);
  prefs["VaktorFolderArray"].push_back({{"pathName", watchedVolume}, {"WatchSubdirs", true}});
  prefs["VaktorScanVolumes"] = true;
  startAgent(prefs);
  ASSERT_TRUE(agentEnv->waitUntilScanning(watched)) << describe();
  {
    TestMount volume(staging.point(), scanned);
    ASSERT_TRUE(volume.mounted()) << volume.error();
    EXPECT_TRUE(agentEnv->waitForLog(
        "The volume " + std::string(scanned) +
        " was just mounted and we're not supposed to be monitoring it for new content, so just scan it immediately."))
        << describe();
    EXPECT_TRUE(agentEnv->waitForLog(foundLine(std::string(scanned) + "/on-the-volume.txt"))) << describe();

    TestMount watchedMount(staging.point(), watchedVolume);
    ASSERT_TRUE(watchedMount.mounted()) << watchedMount.error();
    EXPECT_TRUE(agentEnv->waitForLog(
        "One of the volumes we're supposed to be watching has just appeared, so don't scan it for the time being, just wait for new additions."))
        << describe();
    ASSERT_TRUE(agentEnv->waitUntilScanning(watched)) << describe();
    EXPECT_FALSE(agentEnv->logHas("The volume " + std::string(watchedVolume))) << describe();
    EXPECT_FALSE(agentEnv->logHas(std::string(watchedVolume) + "/on-the-volume.txt")) << describe();
  }
  rmdir(scanned);
  rmdir(watchedVolume);
}

TEST_F(EndToEnd, ANewVolumeIsNotScannedWhenScanningVolumesIsOff) {
  const std::string watched = agentEnv->home;
  TestMount staging(temp.path() + "/staging");
  ASSERT_TRUE(staging.mounted()) << staging.error();
  ASSERT_TRUE(writeFile(staging.point() + "/on-the-volume.txt", infectedContent()));
  char point[] = "/mnt/pembrix-e2e-off-XXXXXX";
  ASSERT_TRUE(mkdtemp(point));

  auto prefs = prefsWatching(watched, true);
  prefs["VaktorScanVolumes"] = false;
  startAgent(prefs);
  ASSERT_TRUE(agentEnv->waitUntilScanning(watched)) << describe();
  {
    TestMount volume(staging.point(), point);
    ASSERT_TRUE(volume.mounted()) << volume.error();
    // A probe written after the mount settles no sooner than the volume would have.
    ASSERT_TRUE(agentEnv->waitUntilScanning(watched)) << describe();
    ASSERT_TRUE(agentEnv->waitUntilScanning(watched)) << describe();
    EXPECT_FALSE(agentEnv->logHas("The volume " + std::string(point))) << describe();
    EXPECT_FALSE(agentEnv->logHas(std::string(point) + "/on-the-volume.txt")) << describe();
  }
  rmdir(point);
}

// ---- gaps: moments the logger was not reading, and what the catch-up finds afterwards

// The processes whose parent is `parent` and whose program is gfslogger.
std::vector<int> loggerChildrenOf(int parent) {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec && ppid == parent && exe.filename() == "gfslogger") pids.push_back(std::stoi(name));
  }
  return pids;
}

// The agent with a private system bus whose logind is the test's, so it can be put to sleep.
class EndToEndGaps : public EndToEnd {
 public:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    systemBus = std::make_unique<SessionBus>(false);
    logind = std::make_unique<TestProcess>(
        std::vector<std::string>{PEMBRIX_TEST_FAKE_LOGIND},
        std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", systemBus->address()}});
    ASSERT_TRUE(logind->waitForOutput("ready", 20)) << logind->output();
    agentEnv->env["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus->address();
  }

  void prepareForSleep(bool start) {
    auto [status, out] =
        runToEnd({"gdbus", "call", "--system", "--dest", "org.freedesktop.login1", "--object-path",
                  "/org/freedesktop/login1", "--method", "org.pembrix.Test.FakeLogind.Sleep", start ? "true" : "false"},
                 {{"DBUS_SYSTEM_BUS_ADDRESS", systemBus->address()}});
    ASSERT_EQ(status, 0) << out;
  }

  // Lines of the scan log that give `path` a result.
  int results(const std::string& path) {
    std::istringstream lines(agentEnv->log());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" " + path + ": ") != std::string::npos || line.starts_with(path + ": ")) ++count;
    }
    return count;
  }

  std::vector<std::string> writeFiles(const std::string& folder, const std::string& stem, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      paths.push_back(folder + "/" + stem + "-" + std::to_string(i) + ".txt");
      EXPECT_TRUE(writeFile(paths.back(), "written in a gap " + std::to_string(i) + "\n"));
    }
    return paths;
  }

  std::unique_ptr<SessionBus> systemBus;
  std::unique_ptr<TestProcess> logind;

 public:
  // For the table's cases.
  using EndToEnd::agent;
  using EndToEnd::agentEnv;
  using EndToEnd::describe;
  using EndToEnd::temp;
};

struct GapCase {
  const char* name;
  // Makes the gap and the files written around it; answers those files.
  std::function<std::vector<std::string>(EndToEndGaps&)> gap;
};

class GapTable : public EndToEndGaps, public ::testing::WithParamInterface<GapCase> {};

TEST_P(GapTable, EveryFileChangedAroundTheGapIsScannedOnce) {
  const std::string& home = agentEnv->home;
  startAgent(prefsWatching(home, true));
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  std::vector<std::string> files = GetParam().gap(*this);
  if (HasFatalFailure()) return;
  for (const auto& file : files) {
    EXPECT_TRUE(waitFor([&] { return results(file) > 0; }, 60)) << file << describe();
  }
  // Time for a second result to show, had one been queued: one more probe goes all the way.
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  for (const auto& file : files) EXPECT_EQ(results(file), 1) << file << describe();
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, GapTable,
    ::testing::Values(GapCase{"AFolderWithAnInfectedFileMovedIn",
                              [](EndToEndGaps& t) -> std::vector<std::string> {
                                const std::string outside = t.temp.path() + "/outside-folder";
                                EXPECT_TRUE(createDirectories(outside + "/inner", 0755));
                                EXPECT_TRUE(writeFile(outside + "/infected.txt", infectedContent()));
                                EXPECT_TRUE(writeFile(outside + "/inner/clean.txt", "clean\n"));
                                const std::string moved = t.agentEnv->home + "/Downloads/arrived";
                                EXPECT_TRUE(createDirectories(t.agentEnv->home + "/Downloads", 0755));
                                EXPECT_EQ(rename(outside.c_str(), moved.c_str()), 0);
                                EXPECT_TRUE(t.agentEnv->waitForLog(foundLine(moved + "/infected.txt"))) << t.describe();
                                return {moved + "/infected.txt", moved + "/inner/clean.txt"};
                              }},
                      GapCase{"TheLoggerKilledWithFilesClosedAroundTheKill",
                              [](EndToEndGaps& t) -> std::vector<std::string> {
                                auto files = t.writeFiles(t.agentEnv->home, "before-kill", 5);
                                auto loggers = loggerChildrenOf(t.agent->pid());
                                EXPECT_EQ(loggers.size(), 1u);
                                for (int pid : loggers) kill(pid, SIGKILL);
                                auto after = t.writeFiles(t.agentEnv->home, "after-kill", 5);
                                files.insert(files.end(), after.begin(), after.end());
                                return files;
                              }},
                      GapCase{"ASleepWithFilesWrittenBeforeTheWake",
                              [](EndToEndGaps& t) -> std::vector<std::string> {
                                t.prepareForSleep(true);
                                EXPECT_TRUE(t.agentEnv->waitForLog("Nighty night!")) << t.describe();
                                EXPECT_TRUE(waitFor([&] { return loggerChildrenOf(t.agent->pid()).empty(); }, 20));
                                auto files = t.writeFiles(t.agentEnv->home, "asleep", 10);
                                t.prepareForSleep(false);
                                EXPECT_TRUE(t.agentEnv->waitForLog("Wakey wakey!")) << t.describe();
                                return files;
                              }},
                      GapCase{"TheAgentKilledAndStartedAgain",
                              [](EndToEndGaps& t) -> std::vector<std::string> {
                                t.agent->signal(SIGKILL);
                                EXPECT_TRUE(t.agent->waitForExit(20));
                                // Its logger ends once its output has no reader.
                                auto files = t.writeFiles(t.agentEnv->home, "agent-gone", 10);
                                t.agent = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT},
                                                                        t.agentEnv->env);
                                EXPECT_TRUE(t.agent->waitForOutput("All console output now going to", 20));
                                return files;
                              }}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

// The real logger behind a wrapper that adds its overflow diagnostic on demand: the real
// kernel's overflow needs a plain user's bounded queue. The logger's reader is stopped meanwhile,
// so the files made then are found by the walk the overflow starts.
TEST_F(EndToEndGaps, AnOverflowIsToldOnceAndTheFilesItHidIsScanned) {
  const std::string resources = temp.path() + "/resources";
  ASSERT_TRUE(createDirectory(resources, 0755));
  for (const char* sub : {"ui", "images", "strings", "clamav"}) {
    ASSERT_EQ(symlink((std::string(PEMBRIX_SOURCE_DIR) + "/resources/" + sub).c_str(), (resources + "/" + sub).c_str()),
              0);
  }
  const std::string fifo = temp.path() + "/overflow.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(resources + "/gfslogger")
      << "#!/bin/sh\n"
      << "'" << PEMBRIX_GFSLOGGER << "' &\n"
      << "logger=$!\n"
      << "{ read line < '" << fifo
      << "' && echo \"gfslogger: the kernel's event queue overflowed: changed files were not reported\" >&2; } &\n"
      << "injector=$!\n"
      << "trap 'kill -TERM $logger $injector 2>/dev/null' TERM\n"
      << "wait $logger\n"
      << "status=$?\n"
      << "wait $logger 2>/dev/null\n"
      << "kill $injector 2>/dev/null\n"
      << "exit $status\n";
  ASSERT_EQ(chmod((resources + "/gfslogger").c_str(), 0755), 0);
  agentEnv->env["PEMBRIX_RESOURCES"] = resources;

  const std::string& home = agentEnv->home;
  startAgent(prefsWatching(home, true));
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  std::vector<int> shells = loggerChildrenOf(agent->pid());
  ASSERT_TRUE(shells.empty()) << "the wrapper runs, not gfslogger itself";
  std::vector<int> readers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    for (int pid : loggerChildrenOf(std::stoi(name))) {
      std::ifstream stat("/proc/" + name + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close = text.rfind(')');
      std::istringstream rest(text.substr(close + 2));
      char state;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid == agent->pid()) readers.push_back(pid);
    }
  }
  ASSERT_EQ(readers.size(), 1u) << "one real logger below the wrapper";
  ASSERT_EQ(kill(readers[0], SIGSTOP), 0);
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) {
    files.push_back(home + "/hidden-" + std::to_string(i) + ".txt");
    ASSERT_TRUE(writeFile(files.back(), "made while nobody read\n"));
  }
  std::ofstream(fifo) << "overflow\n";
  EXPECT_TRUE(
      server->waitForOutput("Some file changes were missed; PembrixVaktor is checking your watched folders", 30))
      << server->output();
  for (const auto& file : files) EXPECT_TRUE(waitFor([&] { return results(file) > 0; }, 60)) << file << describe();
  EXPECT_TRUE(agentEnv->logHas("gfslogger reported that the kernel's event queue overflowed")) << describe();
  kill(readers[0], SIGCONT);
}

// ---- an orderly end

// The PIDs whose parent is `parent`, from /proc.
std::vector<int> childrenOf(int parent) {
  std::vector<int> children;
  for (const auto& name : directoryEntries("/proc")) {
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = contentsOf("/proc/" + name + "/stat");
    auto close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children.push_back(std::atoi(name.c_str()));
  }
  return children;
}

std::string commandOf(int pid) {
  std::string line = contentsOf("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

bool processGone(int pid);
size_t occurrences(const std::string& text, const std::string& fragment);

TEST_F(EndToEnd, SigtermDuringABatchEndsTheAgentAndEveryChildOfIt) {
  const std::string& home = agentEnv->home;
  startAgent(prefsWatching(home, true));
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();

  constexpr int kFiles = 3000;
  ASSERT_TRUE(createDirectories(home + "/batch", 0700));
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(writeFile(home + "/batch/file-" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n"));
  }
  // Every child seen while the batch runs: the logger and the scan clients.
  std::map<int, std::string> seen;
  bool clientSeen = false;
  ASSERT_TRUE(waitFor(
      [&] {
        for (int pid : childrenOf(agent->pid())) {
          std::string command = commandOf(pid);
          if (command.empty()) continue;
          seen.emplace(pid, command);
          clientSeen = clientSeen || command.find("clamdscan") != std::string::npos;
        }
        return clientSeen;
      },
      60))
      << "no clamdscan ran\n"
      << describe();
  agent->signal(SIGTERM);
  auto status = agent->waitForExit(30);
  ASSERT_TRUE(status.has_value()) << "the agent did not end\n" << describe();
  EXPECT_EQ(*status, 0) << describe();
  for (const auto& [pid, command] : seen) {
    EXPECT_TRUE(
        waitFor([&, pid = pid, command = command] { return processGone(pid) || commandOf(pid) != command; }, 20))
        << "left running: PID " << pid << " " << command;
  }
  // The clamd of the agent's own ClamAV folder ends with it, whichever run started it (once it
  // has finished the scans it had taken, which a loaded machine makes slow).
  EXPECT_TRUE(waitFor([&] { return !clamd->ping(); }, 60)) << "the folder's clamd still answers\n"
                                                           << describe() << "\n--- clamd's log:\n"
                                                           << contentsOf(clamd->folder() + "/log/clamd.log");

  // The next start's catch-up gives every file of the cut batch, and of the queue, its line.
  agent = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, agentEnv->env);
  ASSERT_TRUE(agent->waitForOutput("All console output now going to", 20)) << agent->output();
  auto withoutLine = [&] {
    const std::string log = agentEnv->log();
    int missing = 0;
    for (int i = 0; i < kFiles; ++i) {
      if (log.find(home + "/batch/file-" + std::to_string(i) + ".txt: ") == std::string::npos) ++missing;
    }
    return missing;
  };
  EXPECT_TRUE(waitFor([&] { return withoutLine() == 0; }, 120))
      << withoutLine() << " of " << kFiles << " files have no line\n"
      << describe();
  agent.reset();
}

TEST_F(EndToEnd, QuitLeavesTheClamdOfAnotherFolderRunning) {
  // The agent's own folder has no clamd running: the test's, of another folder, is adopted.
  const std::string ownFolder = temp.path() + "/own-clamav";
  auto [prepared, output] =
      runToEnd({"bash", sourceDir() + "/scripts/prepare-clamav-folder.sh", "--test-db", ownFolder});
  ASSERT_EQ(prepared, 0) << output;
  nlohmann::json prefs = prefsWatching(agentEnv->home, true);
  prefs["PathToClamav"] = ownFolder;
  startAgent(prefs);
  ASSERT_TRUE(agentEnv->waitUntilScanning(agentEnv->home)) << describe();
  EXPECT_TRUE(agentEnv->logHas("adopted (already running)")) << describe();
  sendQuit(*bus);
  auto status = agent->waitForExit(30);
  ASSERT_TRUE(status.has_value()) << describe();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(clamd->ping()) << "a clamd of another folder must stay\n" << describe();
  agent.reset();
}

TEST_F(EndToEnd, QuitEndsTheClamdTheAgentLaunched) {
  // The agent runs in a PID namespace of its own, so that it sees no other clamd and launches the
  // one of its ClamAV folder; the namespace's first process outlives the agent, so a clamd left
  // running would still answer.
  clamd->kill9();
  ASSERT_FALSE(clamd->ping());
  agentEnv->writePrefs(prefsWatching(agentEnv->home, true));
  agent = std::make_unique<TestProcess>(
      std::vector<std::string>{"unshare", "--pid", "--fork", "--mount", "--mount-proc", "--", "bash", "-c",
                               "\"$0\"; echo \"agent ended with $?\"; exec sleep 600", PEMBRIX_AGENT},
      agentEnv->env);
  ASSERT_TRUE(agent->waitForOutput("All console output now going to", 20)) << agent->output();
  ASSERT_TRUE(agentEnv->waitUntilScanning(agentEnv->home)) << describe();
  EXPECT_TRUE(clamd->ping());
  EXPECT_TRUE(agentEnv->logHas("launched by this agent")) << describe();
  sendQuit(*bus);
  EXPECT_TRUE(agent->waitForOutput("agent ended with 0", 30)) << describe();
  EXPECT_TRUE(waitFor([&] { return !clamd->ping(); }, 30)) << "the launched clamd still answers\n" << describe();
  agent->signal(SIGKILL);
  (void)agent->waitForExit(20);
  agent.reset();
}

// How the agent ends, and what it then leaves of the clamd of its own ClamAV folder: nothing,
// whether this run started it or found it running.
struct OwnClamdCase {
  const char* name;
  bool killedRunFirst;  // a first run started the clamd and was killed; a second run ends
  bool bySigterm;       // the run ends by SIGTERM, else by the menu's Quit
};

class OwnClamdTable : public EndToEnd, public ::testing::WithParamInterface<OwnClamdCase> {};

TEST_P(OwnClamdTable, TheAgentsOwnClamdEndsWithIt) {
  const std::string& home = agentEnv->home;
  clamd->kill9();
  ASSERT_FALSE(clamd->ping());
  startAgent(prefsWatching(home, true));
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  EXPECT_TRUE(agentEnv->logHas("launched by this agent")) << describe();
  const std::vector<int> launched = clamdsWithConfig(clamd->config());
  ASSERT_EQ(launched.size(), 1u) << describe();

  if (GetParam().killedRunFirst) {
    agent->signal(SIGKILL);
    ASSERT_TRUE(agent->waitForExit(20).has_value());
    EXPECT_EQ(clamdsWithConfig(clamd->config()), launched) << "a killed agent ends nothing";
    agent = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, agentEnv->env);
    ASSERT_TRUE(agent->waitForOutput("All console output now going to", 20)) << agent->output();
    ASSERT_TRUE(agentEnv->waitForLog("the agent's own ClamAV folder's, already running (ended at quit)")) << describe();
  }

  // A change of the preferences and its reading: the clamd is still the agent's own.
  const size_t readingsBefore = occurrences(agentEnv->log(), "clamd in use: ");
  ASSERT_TRUE(createDirectories(home + "/more", 0700));
  nlohmann::json prefs = prefsWatching(home, true);
  prefs["VaktorFolderArray"].push_back({{"pathName", home + "/more"}, {"WatchSubdirs", false}});
  agentEnv->writePrefs(prefs);
  ASSERT_TRUE(waitFor(
      [&] {
        bus->run({"dbus-send", "--session", "--type=signal", "/org/pembrix/Vaktor",
                  "org.pembrix.Vaktor.PembrixVaktorShouldRestart", "string:PembrixVaktor"});
        return waitFor([&] { return occurrences(agentEnv->log(), "clamd in use: ") > readingsBefore; }, 1);
      },
      30))
      << describe();
  EXPECT_TRUE(agentEnv->waitUntilScanning(home + "/more")) << describe();
  EXPECT_EQ(clamdsWithConfig(clamd->config()), launched) << describe();
  // The reading's own line still says whose it is.
  const std::string log = agentEnv->log();
  const std::string lastInUse = log.substr(log.rfind("clamd in use: "));
  EXPECT_NE(lastInUse.find(GetParam().killedRunFirst ? "the agent's own ClamAV folder's, already running"
                                                     : "launched by this agent"),
            std::string::npos)
      << lastInUse.substr(0, lastInUse.find('\n'));

  if (GetParam().bySigterm) {
    agent->signal(SIGTERM);
  } else {
    sendQuit(*bus);
  }
  auto status = agent->waitForExit(30);
  ASSERT_TRUE(status.has_value()) << describe();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(waitFor([&] { return clamdsWithConfig(clamd->config()).empty(); }, 30))
      << "a clamd of the agent's folder still runs\n"
      << describe();
  EXPECT_FALSE(clamd->ping());
  agent.reset();
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, OwnClamdTable,
                         ::testing::Values(OwnClamdCase{"Quit", false, false}, OwnClamdCase{"Sigterm", false, true},
                                           OwnClamdCase{"QuitAfterAKilledRun", true, false}),
                         [](const ::testing::TestParamInfo<OwnClamdCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- one agent per user

size_t occurrences(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

TEST_F(EndToEnd, ASecondStartShowsTheRunningAgentAndEndsSoEachFileGetsOneLine) {
  const std::string& home = agentEnv->home;
  startAgent(prefsWatching(home, true));
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  const std::string logBefore = agentEnv->log();

  TestProcess second({PEMBRIX_AGENT}, agentEnv->env);
  auto status = second.waitForExit(30);
  ASSERT_TRUE(status.has_value()) << "the second agent did not end\n" << second.output();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(second.output().find("PembrixVaktor already runs for this user"), std::string::npos) << second.output();
  EXPECT_NE(second.output().find("it was asked to show itself"), std::string::npos) << second.output();
  EXPECT_EQ(occurrences(second.output(), "\n"), 1u) << "one console line\n" << second.output();
  EXPECT_TRUE(server->waitForOutput("PembrixVaktor is already running: watching 1 folder", 20)) << server->output();
  EXPECT_EQ(agentEnv->log().find("pembrix-vaktor[" + std::to_string(second.pid()) + "]"), std::string::npos)
      << "the second start wrote into the scan log\n"
      << describe();

  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) {
    files.push_back(home + "/once-" + std::to_string(i) + ".txt");
    ASSERT_TRUE(writeFile(files.back(), "once\n"));
  }
  for (const auto& file : files) EXPECT_TRUE(agentEnv->waitForLog(okLine(file))) << describe();
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  const std::string log = agentEnv->log();
  for (const auto& file : files) EXPECT_EQ(occurrences(log, okLine(file)), 1u) << file << "\n" << describe();
}

// ---- preferences that cannot be used

TEST_F(EndToEnd, AMalformedDocumentWhileRunningKeepsTheLastGoodSettingsAndTellsTheUser) {
  const std::string& home = agentEnv->home;
  startAgent(prefsWatching(home, true));
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();

  // Broken by hand, then a restart from the companion makes the agent read it.
  const std::string document = temp.path() + "/agent/config/pembrix/org.pembrix.Pembrix.json";
  std::ofstream(document) << "{\"PathToClamav\": \"" << clamd->folder() << "\",, \"VaktorFolderArray\": []}\n";
  ASSERT_TRUE(waitFor(
      [&] {
        bus->run({"dbus-send", "--session", "--type=signal", "/org/pembrix/Vaktor",
                  "org.pembrix.Vaktor.PembrixVaktorShouldRestart", "string:PembrixVaktor"});
        return agentEnv->waitForLog("restartWatcher", 1);
      },
      30))
      << describe();
  EXPECT_TRUE(agentEnv->waitForLog("Preferences document " + document + " is malformed: ")) << describe();
  EXPECT_TRUE(agentEnv->logHas("the last good settings read from it are kept")) << describe();
  EXPECT_TRUE(server->waitForOutput("cannot read its preferences", 20)) << server->output();
  // Still watching the folder of the last good reading.
  EXPECT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  EXPECT_FALSE(agentEnv->logHas("No folder is set to be watched")) << describe();
}

// ---- the logger's own words

TEST_F(EndToEnd, ALoggerThatCannotWatchHasItsReasonLoggedAndTheUserToldOnce) {
  // A resources folder whose logger says why it cannot watch and ends, as the real one does when
  // no file system can be marked.
  const std::string resources = temp.path() + "/resources";
  ASSERT_TRUE(createDirectory(resources, 0755));
  for (const char* sub : {"ui", "images", "strings", "clamav"}) {
    ASSERT_EQ(symlink((std::string(PEMBRIX_SOURCE_DIR) + "/resources/" + sub).c_str(), (resources + "/" + sub).c_str()),
              0);
  }
  ASSERT_TRUE(writeFile(resources + "/gfslogger",
                        "#!/bin/sh\necho 'gfslogger: no file system could be watched' >&2\nexit 3\n", 0755));
  agentEnv->env["PEMBRIX_RESOURCES"] = resources;
  startAgent(prefsWatching(agentEnv->home, true));

  const std::string reason = "gfslogger: no file system could be watched";
  EXPECT_TRUE(agentEnv->waitForLog("termination status = 3 (" + reason + ")")) << describe();
  // Well past the third failure in a row, the back-off still starting it again.
  ASSERT_TRUE(waitFor([&] { return occurrences(agentEnv->log(), "termination status = 3") >= 6; }, 60)) << describe();
  EXPECT_TRUE(agentEnv->logHas("gfslogger ended at once; starting it again in")) << describe();
  EXPECT_TRUE(server->waitForOutput("It said: " + reason, 20)) << server->output();
  EXPECT_EQ(occurrences(server->output(), "It said: " + reason), 1u) << server->output();
}

// The scan log's lines that give a result for `path` ("<stamp> <path>: …").
size_t resultLinesFor(const std::string& log, const std::string& path) {
  size_t count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(' ', line.find(' ') + 1);
    if (at != std::string::npos && line.compare(at + 1, path.size() + 2, path + ": ") == 0) ++count;
  }
  return count;
}

TEST_F(EndToEnd, NamesThatMakeABacktrackingMatcherHangAreScannedBesideOrdinaryFiles) {
  // A pattern matches anywhere in the whole path unless it anchors itself, and "(a|aa)*c" would
  // match any path with a "c" in it (a temporary folder's random name, too). Anchored, they
  // exclude only a file name of a's then "c", or of x's then "y". The files lie in a folder
  // whose name the unanchored patterns match, so that such a pattern fails here every time.
  const std::string home = agentEnv->home + "/cxxy";
  ASSERT_TRUE(createDirectory(home, 0700));
  auto prefs = prefsWatching(agentEnv->home, true);
  prefs["ExcludePatterns"] =
      nlohmann::json::array({{{"excludeEnabled", true}, {"excludeRegEx", true}, {"excludePattern", "^(a|aa)*c$"}},
                             {{"excludeEnabled", true}, {"excludeRegEx", true}, {"excludePattern", "^(x+x+)+y$"}}});
  startAgent(prefs);
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();

  const std::vector<std::string> clean = {home + "/" + std::string(45, 'a'), home + "/" + std::string(38, 'x'),
                                          home + "/ordinary.txt"};
  const std::string infected = home + "/" + std::string(44, 'a') + "b";
  const std::string excluded = home + "/" + std::string(45, 'a') + "c";
  ASSERT_TRUE(writeFile(excluded, infectedContent()));
  for (const auto& path : clean) ASSERT_TRUE(writeFile(path, "nothing to see\n"));
  ASSERT_TRUE(writeFile(infected, infectedContent()));
  for (const auto& path : clean) EXPECT_TRUE(agentEnv->waitForLog(okLine(path))) << describe();
  EXPECT_TRUE(agentEnv->waitForLog(foundLine(infected))) << describe();
  // A probe after them all: the excluded file's batch is behind us.
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();
  const std::string log = agentEnv->log();
  for (const auto& path : clean) EXPECT_EQ(resultLinesFor(log, path), 1u) << path << describe();
  EXPECT_EQ(resultLinesFor(log, infected), 1u) << describe();
  EXPECT_EQ(resultLinesFor(log, excluded), 1u) << describe();
  EXPECT_TRUE(agentEnv->logHas(excluded + ": not scanned, excluded by an exclusion pattern")) << describe();
}

// The scan log's torn lines: a piece of a line that the next line's time stamp follows, or a
// last line without its line feed. (Qt writes lines of its own without a stamp.)
std::vector<std::string> tornLines(const std::string& log) {
  std::vector<std::string> torn;
  if (!log.empty() && log.back() != '\n') torn.push_back("(no line feed at the end)");
  std::istringstream lines(log);
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    std::string rest = line.size() > 19 ? line.substr(1) : "";
    if (std::regex_search(rest, match, stamp)) torn.push_back(line);
  }
  return torn;
}

TEST_F(EndToEnd, AScanLogOnAFullFileSystemLosesNoResultAndNoLineIsTorn) {
  const std::string& home = agentEnv->home;
  const std::string logFolder = agentEnv->scanLog.substr(0, agentEnv->scanLog.rfind('/'));
  TestMount small(logFolder);  // a 4 MiB tmpfs of the test's own, unmounted by it
  ASSERT_TRUE(small.mounted()) << small.error();
  startAgent(prefsWatching(home, true));
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();

  const std::string filler = logFolder + "/filler";
  ASSERT_TRUE(fillUp(filler));
  std::vector<std::string> clean, infected;
  for (int i = 0; i < 60; ++i) {
    clean.push_back(home + "/clean-" + std::to_string(i) + ".txt");
    ASSERT_TRUE(writeFile(clean.back(), "nothing to see\n"));
    if (i % 20 == 0) {
      infected.push_back(home + "/infected-" + std::to_string(i) + ".txt");
      ASSERT_TRUE(writeFile(infected.back(), infectedContent()));
    }
  }
  // Meanwhile the user is told, once, and infections are still reported.
  EXPECT_TRUE(server->waitForOutput("The scan log cannot be written: No space left on device", 60))
      << server->output() << describe();
  // A notification names the file and its folder ("NAME in FOLDER").
  for (const auto& path : infected) {
    const std::string shown = path.substr(path.rfind('/') + 1) + " in " + home;
    EXPECT_TRUE(server->waitForOutput(shown, 60)) << server->output();
  }
  EXPECT_EQ(tornLines(agentEnv->log()), std::vector<std::string>{}) << "while full";

  ASSERT_EQ(unlink(filler.c_str()), 0);
  EXPECT_TRUE(agentEnv->waitForLog("The scan log can be written again: ", 60)) << describe();
  auto allResults = [&] {
    const std::string log = agentEnv->log();
    for (const auto& path : clean) {
      if (log.find(okLine(path)) == std::string::npos) return false;
    }
    for (const auto& path : infected) {
      if (log.find(foundLine(path)) == std::string::npos) return false;
    }
    return true;
  };
  EXPECT_TRUE(waitFor(allResults, 60)) << describe();
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();

  const std::string log = agentEnv->log();
  for (const auto& path : clean) EXPECT_EQ(resultLinesFor(log, path), 1u) << path;
  for (const auto& path : infected) EXPECT_EQ(resultLinesFor(log, path), 1u) << path;
  EXPECT_EQ(tornLines(log), std::vector<std::string>{});
  size_t notice = log.find("The scan log cannot be written: No space left on device");
  size_t summary = log.find("The scan log can be written again: ");
  EXPECT_LT(notice, summary) << describe();
  EXPECT_EQ(log.find("The scan log cannot be written", notice + 1), std::string::npos) << "said once";
  EXPECT_EQ(log.find("lines were dropped"), std::string::npos) << describe();
  EXPECT_EQ(server->output().find("The scan log cannot be written"),
            server->output().rfind("The scan log cannot be written"))
      << "one notification\n"
      << server->output();
}

// A clamd stopped with SIGSTOP takes connections and never answers; clamdscan waits for it for
// ever. The agent's watchdog (3 s here) stops the client: a clamd the agent started is killed and
// started again and the files are scanned; one of another folder that it adopted is never
// signalled, its files say
// that the engine did not answer (and fail their one retry too while it stays stopped), and once
// it is continued the next files are scanned.
TEST_F(EndToEnd, AStoppedEngineLeavesNoFileWithoutATrueLine) {
  struct Row {
    std::string name;
    bool agentStartsClamd;
  };
  for (const Row& row : {Row{"the agent's own clamd", true}, Row{"an adopted clamd", false}}) {
    SCOPED_TRACE(row.name);
    TempDir rowTemp;
    AgentEnvironment rowEnv(rowTemp.path() + "/agent");
    rowEnv.env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    const std::string& home = rowEnv.home;
    std::string folder = clamd->folder();
    std::vector<std::string> argv = {PEMBRIX_AGENT};
    if (row.agentStartsClamd) {
      folder = rowTemp.path() + "/clamav";
      auto [status, output] =
          runToEnd({"bash", sourceDir() + "/scripts/prepare-clamav-folder.sh", "--test-db", folder});
      ASSERT_EQ(status, 0) << output;
      // A PID namespace of its own: the agent sees no other clamd to adopt, and whatever it
      // starts ends with it.
      argv = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--mount-proc", PEMBRIX_AGENT};
    }
    const std::string config = folder + "/etc/clamd.conf";
    std::string prefsFolder = folder;
    if (!row.agentStartsClamd) {
      // The agent's own folder has no clamd running: the test's, of another folder, is adopted.
      prefsFolder = rowTemp.path() + "/own-clamav";
      auto [status, output] =
          runToEnd({"bash", sourceDir() + "/scripts/prepare-clamav-folder.sh", "--test-db", prefsFolder});
      ASSERT_EQ(status, 0) << output;
    }
    nlohmann::json prefs = {
        {"PathToClamav", prefsFolder},
        {"EngineWatchdogSeconds", 3},
        {"VaktorFolderArray", nlohmann::json::array({{{"pathName", home}, {"WatchSubdirs", true}}})}};
    rowEnv.writePrefs(prefs);
    TestProcess rowAgent(argv, rowEnv.env);
    auto describeRow = [&] { return "\n--- scan log:\n" + rowEnv.log() + "\n--- console:\n" + rowAgent.output(); };
    ASSERT_TRUE(rowAgent.waitForOutput("All console output now going to", 20)) << rowAgent.output();
    ASSERT_TRUE(rowEnv.waitUntilScanning(home)) << describeRow();

    std::vector<int> daemons = clamdsWithConfig(config);
    ASSERT_EQ(daemons.size(), 1u) << describeRow();
    ASSERT_EQ(kill(daemons[0], SIGSTOP), 0);
    std::vector<std::string> clean;
    for (int i = 0; i < 10; ++i) {
      clean.push_back(home + "/clean-" + std::to_string(i) + ".txt");
      ASSERT_TRUE(writeFile(clean.back(), "nothing to see\n"));
    }
    const std::string infected = home + "/infected.txt";
    ASSERT_TRUE(writeFile(infected, infectedContent()));
    EXPECT_TRUE(rowEnv.waitForLog("printed nothing for 3 s; the engine does not answer, so the client is killed", 60))
        << describeRow();

    std::vector<std::string> files = clean;
    files.push_back(infected);
    auto everyFileHasALine = [&](bool scanned) {
      const std::string log = rowEnv.log();
      for (const auto& path : clean) {
        if (log.find(scanned ? okLine(path) : path + ": not scanned: the engine did not answer") == std::string::npos) {
          return false;
        }
      }
      return log.find(scanned ? foundLine(infected) : infected + ": not scanned: the engine did not answer") !=
             std::string::npos;
    };
    EXPECT_TRUE(waitFor([&] { return everyFileHasALine(row.agentStartsClamd); }, 60)) << describeRow();
    if (!row.agentStartsClamd) {
      // They are tried once more, against the same stopped clamd, and keep their one line.
      auto failedTwice = [&] {
        static const std::regex again(R"((\d+) file\(s\) tried once more were not scanned again)");
        const std::string log = rowEnv.log();
        size_t count = 0;
        for (std::sregex_iterator it(log.begin(), log.end(), again), end; it != end; ++it) {
          count += std::stoul((*it)[1]);
        }
        return count >= files.size();
      };
      EXPECT_TRUE(waitFor(failedTwice, 60)) << describeRow();
    }
    kill(daemons[0], SIGCONT);
    if (row.agentStartsClamd) {
      EXPECT_TRUE(rowEnv.logHas("clamd (PID ")) << describeRow();
      EXPECT_TRUE(rowEnv.logHas("clamd appears to have hung - attempting restart...")) << describeRow();
      EXPECT_EQ(clamdsWithConfig(config).size(), 1u) << "the hung clamd is gone, a new one runs";
    } else {
      EXPECT_EQ(clamdsWithConfig(config), daemons) << "an adopted clamd is never killed";
      EXPECT_FALSE(rowEnv.logHas("clamd appears to have hung")) << describeRow();
    }
    // The engine answers again: a probe after them all is scanned.
    ASSERT_TRUE(rowEnv.waitUntilScanning(home)) << describeRow();
    const std::string log = rowEnv.log();
    for (const auto& path : files) EXPECT_EQ(resultLinesFor(log, path), 1u) << path << describeRow();

    sendQuit(*bus);
    if (!rowAgent.waitForExit(20)) rowAgent.signal(SIGKILL);
    if (row.agentStartsClamd) {
      EXPECT_TRUE(waitFor([&] { return clamdsWithConfig(config).empty(); }, 20)) << "the agent's clamd ends with it";
    }
  }
}

// ---- the privilege repair, with the agent run as a plain user

struct PlainUser {
  uid_t uid;
  gid_t gid;
};

std::vector<std::string> asUser(const PlainUser& user, std::vector<std::string> argv) {
  std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                   "--regid=" + std::to_string(user.gid), "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

void chownTree(const std::string& path, const PlainUser& user) {
  runToEnd({"chown", "-R", std::to_string(user.uid) + ":" + std::to_string(user.gid), path});
}

// Capable (any file capability) or set-ID.
bool privileged(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (st.st_mode & (S_ISUID | S_ISGID)) return true;
  auto [status, output] = runToEnd({"/usr/sbin/getcap", path});
  return status == 0 && output.find("cap_") != std::string::npos;
}

// A plain user's agent: a root-owned resources folder with a logger that lacks its rights (so
// it ends with status 1), the user's own home, session bus and notification server, and root's
// clamd reached through its socket.
class EndToEndRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("a plain user's agent and a root-owned resources folder");
    ASSERT_TRUE(made.valid()) << "useradd failed";
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    clamd = std::make_unique<PrivateClamd>(temp.path());
    ASSERT_EQ(chmod(clamd->socket().c_str(), 0666), 0);
    runToEnd({"chmod", "-R", "a+rX", clamd->folder()});

    resources = temp.path() + "/resources";
    ASSERT_TRUE(createDirectory(resources, 0755));
    for (const char* sub : {"ui", "images", "strings", "clamav"}) {
      ASSERT_EQ(
          symlink((std::string(PEMBRIX_SOURCE_DIR) + "/resources/" + sub).c_str(), (resources + "/" + sub).c_str()), 0);
    }
    ASSERT_EQ(runToEnd({"install", "-m", "0755", PEMBRIX_GFSLOGGER, resources + "/gfslogger"}).first, 0);

    const std::string root = temp.path() + "/user";
    ASSERT_TRUE(createDirectory(root, 0755));
    agentEnv = std::make_unique<AgentEnvironment>(root);
    chownTree(root, user);
    const std::string busConfig = root + "/bus.conf";
    std::ofstream(busConfig)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir="
        << root
        << "</listen>"
           "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    auto [busStatus, busOutput] = runToEnd(
        asUser(user, {"dbus-daemon", "--fork", "--print-address=1", "--print-pid=1", "--config-file=" + busConfig}), {},
        20);
    ASSERT_EQ(busStatus, 0) << busOutput;
    std::istringstream busLines(busOutput);
    std::string busPid;
    std::getline(busLines, busAddress);
    std::getline(busLines, busPid);
    busPid_ = std::atoi(busPid.c_str());
    server =
        std::make_unique<TestProcess>(asUser(user, {PEMBRIX_TEST_DESKTOP_SERVER, "--notifications"}),
                                      std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", busAddress}});
    ASSERT_TRUE(server->waitForOutput("ready", 20)) << server->output();

    agentEnv->env["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
    agentEnv->env["PEMBRIX_RESOURCES"] = resources;
    agentEnv->env["USER"] = made.name();
    agentEnv->writePrefs(
        {{"PathToClamav", clamd->folder()},
         {"VaktorFolderArray", nlohmann::json::array({{{"pathName", agentEnv->home}, {"WatchSubdirs", true}}})}});
    chownTree(root, user);
  }
  void TearDown() override {
    server.reset();
    if (busPid_ > 0) kill(busPid_, SIGTERM);
  }

  std::string logger() const { return resources + "/gfslogger"; }
  // The agent's command line with the logger and helper installed at their fixed folder, in a
  // mount namespace of the agent's own; `withPolkit` adds a system bus and polkitd that grant it.
  std::vector<std::string> installedAndAsUser(bool withPolkit) const {
    std::vector<std::string> argv{"unshare",
                                  "--mount",
                                  "--",
                                  "bash",
                                  std::string(PEMBRIX_SOURCE_DIR) + "/tests/e2e/with-installed-logger.sh",
                                  PEMBRIX_LIBEXEC_DIR,
                                  PEMBRIX_GFSLOGGER,
                                  PEMBRIX_REPAIR_HELPER,
                                  PEMBRIX_POLICY};
    if (withPolkit) {
      for (std::string word : {"bash", PEMBRIX_SOURCE_DIR "/tests/e2e/with-polkit.sh"}) argv.push_back(word);
      argv.push_back(made.name());
    }
    for (auto& word : asUser(user, {PEMBRIX_AGENT})) argv.push_back(word);
    return argv;
  }
  // Asks the agent to quit on its bus, and answers its exit status: it was still running.
  std::optional<int> quit(TestProcess& agent) {
    // As the user: the bus lets no one else connect.
    runToEnd(asUser(user, {"dbus-send", "--session", "--type=signal", "/org/pembrix/Vaktor",
                           "org.pembrix.Vaktor.PembrixVaktorShouldQuit", "string:PembrixVaktor"}),
             {{"DBUS_SESSION_BUS_ADDRESS", busAddress}});
    return agent.waitForExit(30);
  }

  MadeUser made{"pve-"};
  const PlainUser user{made.uid(), made.gid()};
  TempDir temp;
  std::unique_ptr<PrivateClamd> clamd;
  std::string resources;
  std::string busAddress;
  std::unique_ptr<TestProcess> server;
  std::unique_ptr<AgentEnvironment> agentEnv;

 private:
  int busPid_ = -1;
};

// Without rights and without authorisation, the agent stays in the tray, not watching, and says
// once what repairs it.
TEST_F(EndToEndRepair, WithoutAuthorisationTheAgentStaysRunningNotWatchingWithOneNotification) {
  const struct {
    const char* what;
    bool installed;
    std::string fix;  // named by the notification
  } cases[] = {
      {"a build tree's logger is never given rights", false, "sudo make install-logger"},
      {"the installed logger, no polkit to ask", true, "pkexec " PEMBRIX_LIBEXEC_DIR "/pembrix-logger-repair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t logBefore = agentEnv->log().size(), notesBefore = server->output().size();
    TestProcess agent(c.installed ? installedAndAsUser(false) : asUser(user, {PEMBRIX_AGENT}), agentEnv->env);
    ASSERT_TRUE(waitFor([&] { return server->output().find(c.fix, notesBefore) != std::string::npos; }, 60))
        << "no notification names the fix\n"
        << server->output() << agentEnv->log() << agent.output();
    const std::string log = agentEnv->log().substr(logBefore);
    EXPECT_NE(log.find("termination status = 1"), std::string::npos) << log;
    EXPECT_NE(log.find("attempting to terminate gfslogger"), std::string::npos) << log;
    EXPECT_EQ(log.find("Authentication failed. Sorry!") != std::string::npos, c.installed) << log;
    EXPECT_EQ(log.find("termination status = 1", log.find("termination status = 1") + 1), std::string::npos)
        << "not watching: the logger is not started again\n"
        << log;
    const std::string notes = server->output().substr(notesBefore);
    EXPECT_EQ(notes.find("\"Notify\""), notes.rfind("\"Notify\"")) << "one notification\n" << notes;
    EXPECT_EQ(quit(agent), std::optional<int>(0)) << "the agent had ended\n" << agentEnv->log();
    EXPECT_FALSE(privileged(logger())) << "the shipped logger is unchanged";
  }
}

// The PIDs that wrote lines of the scan log ("pembrix-vaktor[PID]"), in order of appearance.
std::vector<int> agentPids(const std::string& log) {
  std::vector<int> pids;
  const std::string tag = "pembrix-vaktor[";
  for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
    int pid = std::atoi(log.c_str() + at + tag.size());
    if (pid > 0 && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  return pids;
}

bool processGone(int pid) {
  std::string stat = contentsOf("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(") ");
  return close != std::string::npos && stat[close + 2] == 'Z';
}

TEST_F(EndToEndRepair, AuthorisedThroughPolkitTheInstalledLoggerAloneGetsItsRightsAndANewAgentWatches) {
  // The agent's first instance runs inside a mount namespace with the logger installed, a system
  // bus and a polkitd of the test's own; its relaunched instance stays in that namespace.
  TestProcess first(installedAndAsUser(true), agentEnv->env);
  auto status = first.waitForExit(90);
  ASSERT_TRUE(status.has_value()) << "the first agent did not end\n" << agentEnv->log() << first.output();
  EXPECT_EQ(*status, 0) << first.output();

  const std::string log = agentEnv->log();
  EXPECT_NE(log.find("termination status = 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("Authentication failed. Sorry!"), std::string::npos) << log;

  int relaunched = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        auto pids = agentPids(agentEnv->log());
        if (pids.size() > 1) relaunched = pids.back();
        return relaunched > 0;
      },
      30))
      << "no new agent\n"
      << agentEnv->log();
  struct Stopper {
    int pid;
    ~Stopper() {
      kill(pid, SIGTERM);
      if (!waitFor([&] { return processGone(pid); }, 20)) kill(pid, SIGKILL);
    }
  } stopRelaunched{relaunched};

  // The installed logger, seen through the relaunched agent's own mount namespace: capable, not
  // set-ID; the shipped one untouched.
  const std::string installed = "/proc/" + std::to_string(relaunched) + "/root" PEMBRIX_LIBEXEC_DIR "/gfslogger";
  auto [capStatus, caps] = runToEnd({"/usr/sbin/getcap", installed});
  EXPECT_NE(caps.find("cap_dac_read_search,cap_sys_admin=ep"), std::string::npos) << caps;
  struct stat st {};
  ASSERT_EQ(stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(privileged(logger())) << "the shipped logger is unchanged";

  // Its logger now has its rights: a plain user's file is found on the way to the scan log.
  EXPECT_TRUE(agentEnv->waitUntilScanning(agentEnv->home)) << agentEnv->log();
  EXPECT_EQ(agentEnv->log().find("termination status = 1", log.find("termination status = 1") + 1), std::string::npos)
      << agentEnv->log();
}

}  // namespace
}  // namespace pembrix::test
