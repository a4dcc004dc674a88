// SPDX-License-Identifier: GPL-2.0-or-later
// Every file that lands in a watched folder ends with exactly the true lines about it in the scan
// log: over the engine's limits, a client that scans nothing, long paths. The real agent
// (offscreen, private home and session bus with a test notification server), the real gfslogger
// on fanotify and clamd from ClamAV folders made by the folder script. Needs root, as CI has.
#include "tests/e2e/AgentEnvironment.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"

#include "platform/Files.h"
#include "scanner/TrashInfo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#ifndef PEMBRIX_AGENT
#error "PEMBRIX_AGENT must name the agent's executable"
#endif

namespace pembrix::test {
namespace {

// The text after the stamp of each scan-log line about `path` ("PATH: …").
std::vector<std::string> linesAbout(const std::string& log, const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // "YYYY-MM-DD HH:MM:SS " and the path.
    if (line.size() > 20 && line.compare(20, path.size() + 2, path + ": ") == 0) lines.push_back(line.substr(20));
  }
  return lines;
}

// A file of `size` bytes, sparse after its first line, which is the test signature when infected.
bool writeSparse(const std::string& path, bool infected, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string head = infected ? infectedContent() : "nothing to see\n";
  bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) && ftruncate(fd, size) == 0;
  return close(fd) == 0 && ok;
}

// Folders made one below the other by descriptor, so that the chain may grow past PATH_MAX.
class DeepChain {
 public:
  explicit DeepChain(const std::string& top) : path_(top) {
    fds_.push_back(open(top.c_str(), O_DIRECTORY | O_CLOEXEC));
  }
  ~DeepChain() {
    for (size_t i = fds_.size(); i-- > 1;) {
      if (!file_.empty() && i + 1 == fds_.size()) unlinkat(fds_[i], file_.c_str(), 0);
      unlinkat(fds_[i - 1], names_[i - 1].c_str(), AT_REMOVEDIR);
    }
    for (int fd : fds_) close(fd);
  }
  bool descend(const std::string& name) {
    if (mkdirat(fds_.back(), name.c_str(), 0755) != 0) return false;
    int fd = openat(fds_.back(), name.c_str(), O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    fds_.push_back(fd);
    names_.push_back(name);
    path_ += "/" + name;
    return true;
  }
  bool write(const std::string& name, const std::string& content) {
    int fd = openat(fds_.back(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    file_ = name;
    return close(fd) == 0 && ok;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_, file_;
  std::vector<int> fds_;
  std::vector<std::string> names_;
};

class NoSilentOk : public ::testing::Test {
 protected:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("gfslogger on fanotify");
    clamd = std::make_unique<PrivateClamd>(temp.path() + "/ours");
    ASSERT_NO_FATAL_FAILURE(
        startAgentDesktop(PEMBRIX_TEST_DESKTOP_SERVER, temp.path() + "/agent", bus, server, agentEnv));
  }

  void TearDown() override { stopAgent(); }

  void startAgent(const nlohmann::json& prefs) {
    agentEnv->writePrefs(prefs);
    agent = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, agentEnv->env);
    ASSERT_TRUE(agent->waitForOutput("All console output now going to", 20))
        << "waited 20 s for the console to name the scan log\n"
        << agent->output() << processReport(agent->pid());
  }

  void stopAgent() { quitOrKill(bus, agent); }

  std::string describe() { return agentEnv->describe(agent.get()); }

  size_t notificationsTitled(const std::string& title) {
    const std::string& text = server->output();
    const std::string summary = "\"summary\":\"" + title + "\"";
    size_t count = 0;
    for (size_t at = text.find(summary); at != std::string::npos; at = text.find(summary, at + 1)) ++count;
    return count;
  }

  TempDir temp;
  std::unique_ptr<PrivateClamd> clamd;
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<TestProcess> server;
  std::unique_ptr<AgentEnvironment> agentEnv;
  std::unique_ptr<TestProcess> agent;
};

// One file of a case and every line the scan log must hold about it, in order; a line ending in
// "*" stands for any line that begins with the rest.
struct Expected {
  std::string path;
  std::vector<std::string> lines;
};

bool sameLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  if (actual.size() != expected.size()) return false;
  for (size_t i = 0; i < actual.size(); ++i) {
    const std::string& e = expected[i];
    bool matches = !e.empty() && e.back() == '*' ? actual[i].starts_with(e.substr(0, e.size() - 1)) : actual[i] == e;
    if (!matches) return false;
  }
  return true;
}

TEST_F(NoSilentOk, EveryFileEndsWithExactlyItsTrueLines) {
  const std::string home = agentEnv->home;
  const std::string trashFiles = home + "/.local/share/Trash/files";
  // A clamd set up as Debian's system clamd is: its limits, no AlertExceedsMax.
  PrivateClamd debian(temp.path() + "/debian");
  {
    std::ifstream in(debian.config());
    std::ostringstream kept;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("MaxFileSize") && !line.starts_with("MaxScanSize") &&
          !line.starts_with("AlertExceedsMax")) {
        kept << line << "\n";
      }
    }
    kept << "MaxFileSize 25M\nMaxScanSize 100M\n";
    std::ofstream(debian.config()) << kept.str();
    debian.kill9();
    ASSERT_TRUE(debian.start());
  }

  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> prefs;
    // Makes the case's files in its folder; answers what the log must say about each.
    std::function<std::vector<Expected>(const std::string& dir)> act;
    // Waited for once every expected line is there, before the lines are counted.
    std::function<bool()> settled;  // (none: nothing more to wait for)
    std::function<void(const std::string& dir, const std::vector<Expected>&)> check;
    std::function<void()> cleanup;
  };
  const std::string found = std::string(": ") + kSignatureName + " FOUND";
  std::unique_ptr<DeepChain> chain;
  const std::string parseError = clamd->config() + ".good";
  const std::vector<Case> cases = {
      // First: each later start's walk scans again what changed since the previous agent's logger
      // started, beside the case's own scans, and a run of failures ends at the first batch that
      // scans whole; a broken engine must meet this case's files alone.
      {"a clamd.conf the client cannot parse while clamd runs: not scanned, tried once more, told once",
       [](nlohmann::json&) {},
       [&](const std::string& dir) {
         runToEnd({"cp", clamd->config(), parseError});
         std::ofstream(clamd->config(), std::ios::app) << "NoSuchOption yes\n";
         std::vector<Expected> expected;
         for (const char* name : {"a.txt", "b.txt"}) {
           std::string file = dir + "/" + name;
           EXPECT_TRUE(writeFile(file, infectedContent()));
           expected.push_back({file, {file + ": not scanned: ERROR: Parse error at *"}});
         }
         return expected;
       },
       [&] { return agentEnv->waitForLog("were not scanned again; they keep their \"not scanned\" lines"); },
       [&](const std::string&, const std::vector<Expected>&) {
         EXPECT_EQ(notificationsTitled("Files not scanned"), 1u) << server->output() << describe();
       },
       [&] {
         runToEnd({"mv", parseError, clamd->config()});
       }},
      {"a 150 MiB sparse file that starts with the test signature is found, not passed as OK", [](nlohmann::json&) {},
       [&](const std::string& dir) {
         std::string big = dir + "/big.bin";
         EXPECT_TRUE(writeSparse(big, true, 150 << 20));
         return std::vector<Expected>{{big, {big + found}}};
       }},
      {"a zip over MaxFiles is not scanned whole and stays where it is",
       [](nlohmann::json& prefs) { prefs["VaktorTrashFiles"] = true; },
       [&](const std::string& dir) {
         std::string zip = dir + "/many.zip", outside = temp.path() + "/many.zip";
         auto [status, output] = runToEnd({"python3", "-c",
                                           "import sys, zipfile\n"
                                           "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                           "    for i in range(10001): z.writestr('f%d.txt' % i, 'x')\n",
                                           outside});
         EXPECT_EQ(status, 0) << output;
         EXPECT_EQ(rename(outside.c_str(), zip.c_str()), 0);
         return std::vector<Expected>{{zip, {zip + ": not scanned whole: over the engine's MaxFiles"}}};
       },
       nullptr,
       [&](const std::string& dir, const std::vector<Expected>&) {
         EXPECT_TRUE(fileExists(dir + "/many.zip")) << "not infected: not moved to the Trash";
         EXPECT_TRUE(server->waitForOutput("File not scanned whole", 20)) << server->output();
       }},
      {"a clamd with Debian's limits and no AlertExceedsMax: over its MaxFileSize is not scanned whole",
       [&](nlohmann::json& prefs) { prefs["PathToClamav"] = debian.folder(); },
       [&](const std::string& dir) {
         std::string big = dir + "/big.bin", small = dir + "/small.txt";
         EXPECT_TRUE(writeSparse(big, true, 30 << 20));
         EXPECT_TRUE(writeFile(small, infectedContent()));
         return std::vector<Expected>{{big, {big + ": not scanned whole: over the engine's MaxFileSize"}},
                                      {small, {small + found}}};
       },
       nullptr,
       [&](const std::string&, const std::vector<Expected>&) {
         EXPECT_TRUE(agentEnv->logHas("with the configuration " + debian.config() +
                                      ": this engine does not report files it skips"))
             << describe();
       }},
      {"a 1,500-byte path in Trash mode is moved with its Trash record",
       [](nlohmann::json& prefs) { prefs["VaktorTrashFiles"] = true; },
       [&](const std::string& dir) {
         std::string folder = dir;
         while (folder.size() < 1400) folder += "/" + std::string(std::min<size_t>(200, 1400 - folder.size()), 'l');
         EXPECT_TRUE(createDirectories(folder, 0755));
         std::string file = folder + "/" + std::string(1500 - folder.size() - 1, 'f');
         EXPECT_EQ(file.size(), 1500u);
         EXPECT_TRUE(writeFile(file, infectedContent()));
         std::string name = file.substr(folder.size() + 1);
         return std::vector<Expected>{{file, {file + found, file + ": moved to '" + trashFiles + "/" + name + "'"}}};
       },
       nullptr,
       [&](const std::string&, const std::vector<Expected>& expected) {
         const std::string& file = expected[0].path;
         std::string name = file.substr(file.rfind('/') + 1);
         EXPECT_FALSE(fileExists(file));
         EXPECT_TRUE(fileExists(trashFiles + "/" + name));
         auto record = readFile(home + "/.local/share/Trash/info/" + name + ".trashinfo");
         ASSERT_TRUE(record);
         EXPECT_NE(record->find("Path=" + trashInfoPathValue(file) + "\n"), std::string::npos) << *record;
       }},
      // gfslogger names the deepest folder it can; no program can open the file by name.
      {"a path over PATH_MAX is logged as not scanned, below the deepest folder that can be named",
       [](nlohmann::json&) {},
       [&](const std::string& dir) {
         chain = std::make_unique<DeepChain>(dir);
         while (chain->path().size() < 4096 - 220) {
           EXPECT_TRUE(chain->descend(std::string(200, 'd'))) << std::strerror(errno);
         }
         std::string nameable = chain->path();
         EXPECT_TRUE(chain->descend(std::string(250, 'e')));
         EXPECT_TRUE(chain->write("deep.txt", infectedContent()));
         return std::vector<Expected>{{nameable + "/…", {nameable + "/…: not scanned: path too long"}}};
       },
       nullptr, nullptr, [&] { chain.reset(); }},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dir = home + "/case" + std::to_string(i);
    ASSERT_TRUE(createDirectories(dir, 0755));
    nlohmann::json prefs = {
        {"PathToClamav", clamd->folder()},
        {"VaktorFolderArray", nlohmann::json::array({{{"pathName", home}, {"WatchSubdirs", true}}})}};
    c.prefs(prefs);
    // The last agent's quit ended the clamd of the ClamAV folder it used, as it ends its own.
    ASSERT_TRUE(clamd->start());
    ASSERT_TRUE(debian.start());
    startAgent(prefs);
    ASSERT_TRUE(agentEnv->waitUntilScanning(dir)) << describe();
    std::vector<Expected> expected = c.act(dir);
    for (const auto& file : expected) {
      EXPECT_TRUE(waitFor([&] { return linesAbout(agentEnv->log(), file.path).size() >= file.lines.size(); }, 60))
          << file.path.substr(0, 200) << describe();
    }
    if (c.settled) EXPECT_TRUE(c.settled()) << describe();
    // A clean file after them: whatever else the agent had to say about them is said by then.
    EXPECT_TRUE(agentEnv->waitUntilScanning(dir)) << describe();
    for (const auto& file : expected) {
      auto lines = linesAbout(agentEnv->log(), file.path);
      EXPECT_TRUE(sameLines(lines, file.lines))
          << file.path.substr(0, 200) << "\n  got: " << testing::PrintToString(lines)
          << "\n  expected: " << testing::PrintToString(file.lines);
    }
    if (c.check) c.check(dir, expected);
    if (c.cleanup) c.cleanup();
    stopAgent();
  }
}

}  // namespace
}  // namespace pembrix::test
