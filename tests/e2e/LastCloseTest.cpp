// SPDX-License-Identifier: GPL-2.0-or-later
// A file whose last writer has closed it is scanned at once, and no file is scanned while it is
// still open for writing: the real agent, gfslogger on fanotify and a private clamd, each way a
// file can be written, read back from the scan log. Needs root, as CI has.
#include "tests/e2e/AgentEnvironment.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/MadeUsers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#ifndef PEMBRIX_AGENT
#error "PEMBRIX_AGENT must name the agent's executable"
#endif

namespace pembrix::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string firstHalf() { return std::string("PEMBRIXVAKTOR-") + "TEST-"; }
std::string secondHalf() { return std::string("SIGNATURE-") + "1234\n"; }

struct Fd {
  explicit Fd(int value) : fd(value) {}
  ~Fd() { closeNow(); }
  void closeNow() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  bool put(const std::string& text) const {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  int fd;
};

class LastClose : public ::testing::Test {
 public:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("gfslogger on fanotify, a file of another user's");
    clamd = std::make_unique<PrivateClamd>(temp.path());
    ASSERT_NO_FATAL_FAILURE(
        startAgentDesktop(PEMBRIX_TEST_DESKTOP_SERVER, temp.path() + "/agent", bus, server, agentEnv));
  }
  void TearDown() override { quitOrKill(bus, agent); }

  void startAgent(bool scanOnLastClose) {
    nlohmann::json prefs = {
        {"PathToClamav", clamd->folder()},
        {"VaktorFolderArray", nlohmann::json::array({{{"pathName", agentEnv->home}, {"WatchSubdirs", true}}})}};
    if (!scanOnLastClose) prefs["ScanOnLastClose"] = false;
    agentEnv->writePrefs(prefs);
    agent = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, agentEnv->env);
    ASSERT_TRUE(agent->waitForOutput("All console output now going to", 20)) << agent->output();
    ASSERT_TRUE(agentEnv->waitUntilScanning(agentEnv->home)) << describe();
  }

  // The results the scan log gives `path`, in order, without their stamps.
  std::vector<std::string> linesOf(const std::string& path) const {
    std::vector<std::string> lines;
    std::string log = agentEnv->log();
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = log.substr(start, end - start);
      size_t at = line.find(path + ": ");
      if (at != std::string::npos) lines.push_back(line.substr(at + path.size() + 2));
    }
    return lines;
  }
  std::string describe() { return agentEnv->describe(agent.get()); }

  TempDir temp;
  std::unique_ptr<PrivateClamd> clamd;
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<TestProcess> server;
  std::unique_ptr<AgentEnvironment> agentEnv;
  std::unique_ptr<TestProcess> agent;
};

const std::string kFound = std::string(kSignatureName) + " FOUND";

struct WriteCase {
  const char* name;
  // Writes the file at `path` (in the watched home; `staging` is outside it) and answers the
  // time of the close the agent must act on.
  std::function<Clock::time_point(LastClose& test, const std::string& path, const std::string& staging)> write;
  // Lines before the last FOUND may be OK lines for the first half.
  bool okForAHalfAllowed = false;
  // The last writer's close is an event of its own: when the agent's own look finds the writer
  // gone first, that event brings the file once more. Each line is then its FOUND.
  bool foundTwiceAllowed = false;
};

std::vector<WriteCase> writeCases() {
  // First, so that its detection is told on its own, before detections are counted together.
  return {
      {"closed and reopened within 0.3 s to append the rest",
       [](LastClose&, const std::string& path, const std::string&) {
         EXPECT_TRUE(writeFile(path, firstHalf()));
         auto until = Clock::now() + std::chrono::milliseconds(100);
         waitFor([&] { return Clock::now() >= until; }, 1);
         Fd file(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
         EXPECT_TRUE(file.put(secondHalf()));
         file.closeNow();
         return Clock::now();
       },
       true},
      {"written and closed once",
       [](LastClose&, const std::string& path, const std::string&) {
         EXPECT_TRUE(writeFile(path, firstHalf() + secondHalf()));
         return Clock::now();
       }},
      {"renamed into place",
       [](LastClose&, const std::string& path, const std::string&) {
         EXPECT_TRUE(writeFile(path + ".part", firstHalf() + secondHalf()));
         EXPECT_EQ(rename((path + ".part").c_str(), path.c_str()), 0);
         return Clock::now();
       }},
      {"paused for 3 s with the file open",
       [](LastClose&, const std::string& path, const std::string&) {
         Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
         EXPECT_TRUE(file.put(firstHalf()));
         auto until = Clock::now() + std::chrono::seconds(3);
         waitFor([&] { return Clock::now() >= until; }, 5);
         EXPECT_TRUE(file.put(secondHalf()));
         file.closeNow();
         return Clock::now();
       }},
      {"kept open by another writer after one wrote and closed",
       [](LastClose& test, const std::string& path, const std::string&) {
         Fd holder(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         EXPECT_TRUE(writeFile(path, firstHalf() + secondHalf()));
         // Held well past the stability wait: nothing may be scanned meanwhile.
         waitFor([&] { return !test.linesOf(path).empty(); }, 3);
         EXPECT_EQ(test.linesOf(path), std::vector<std::string>{}) << "scanned while still open for writing";
         holder.closeNow();
         return Clock::now();
       },
       false, true},
  };
}

TEST_F(LastClose, EveryWayOfWritingEndsInOneTrueLineAndNothingIsScannedWhileOpenForWriting) {
  ASSERT_NO_FATAL_FAILURE(startAgent(true));
  std::string staging = temp.path() + "/staging";
  ASSERT_TRUE(createDirectories(staging, 0700));
  int i = 0;
  for (const WriteCase& c : writeCases()) {
    SCOPED_TRACE(c.name);
    std::string path = agentEnv->home + "/case-" + std::to_string(i++) + ".txt";
    c.write(*this, path, staging);
    EXPECT_TRUE(waitFor(
        [&] {
          auto lines = linesOf(path);
          return !lines.empty() && lines.back() == kFound;
        },
        30))
        << describe();
    // Any later scan would have come with the next probe's.
    ASSERT_TRUE(agentEnv->waitUntilScanning(agentEnv->home)) << describe();
    auto lines = linesOf(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kFound) << describe();
    if (c.okForAHalfAllowed) {
      for (size_t l = 0; l + 1 < lines.size(); ++l) EXPECT_EQ(lines[l], "OK") << describe();
      // A notification names the file and its folder ("NAME in FOLDER").
      const std::string shown = path.substr(path.rfind('/') + 1) + " in " + path.substr(0, path.rfind('/'));
      EXPECT_TRUE(server->waitForOutput(shown, 20)) << "the detection was not told\n" << server->output();
    } else if (c.foundTwiceAllowed) {
      EXPECT_LE(lines.size(), 2u) << describe();
      for (const auto& line : lines) EXPECT_EQ(line, kFound) << describe();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{kFound}) << describe();
    }
  }
}

// The stability wait: the line comes no sooner than a second after the close.
void expectTheWait(LastClose& test, const std::string& path, Clock::time_point closed,
                   const std::vector<std::string>& expected, const std::function<std::string()>& describe) {
  EXPECT_TRUE(waitFor([&] { return !test.linesOf(path).empty(); }, 30)) << describe();
  EXPECT_GE(Clock::now() - closed, std::chrono::milliseconds(950)) << "scanned without the stability wait";
  ASSERT_TRUE(test.agentEnv->waitUntilScanning(test.agentEnv->home)) << describe();
  EXPECT_EQ(test.linesOf(path), expected) << describe();
}

TEST_F(LastClose, AnotherUsersFileTakesTheStabilityWait) {
  MadeUser owner;
  ASSERT_TRUE(owner.valid());
  ASSERT_NO_FATAL_FAILURE(startAgent(true));
  // Their folder, which this user may read.
  std::string folder = agentEnv->home + "/theirs";
  ASSERT_TRUE(createDirectory(folder, 0755));
  ASSERT_EQ(chown(folder.c_str(), owner.uid(), owner.gid()), 0);
  std::string path = folder + "/their-file.txt";
  // Made as theirs before it is written, as their own program would.
  {
    Fd made(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_GE(made.fd, 0);
    ASSERT_EQ(fchown(made.fd, owner.uid(), owner.gid()), 0);
  }
  ASSERT_TRUE(waitFor([&] { return linesOf(path).empty(); }, 1));
  ASSERT_TRUE(writeFile(path, firstHalf() + secondHalf()));
  expectTheWait(*this, path, Clock::now(), {kFound}, [this] { return describe(); });
}

TEST_F(LastClose, WithThePreferenceOffAClosedFileTakesTheStabilityWait) {
  ASSERT_NO_FATAL_FAILURE(startAgent(false));
  std::string path = agentEnv->home + "/plain-wait.txt";
  ASSERT_TRUE(writeFile(path, firstHalf() + secondHalf()));
  expectTheWait(*this, path, Clock::now(), {kFound}, [this] { return describe(); });
}

}  // namespace
}  // namespace pembrix::test
