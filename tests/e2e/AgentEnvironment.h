// SPDX-License-Identifier: GPL-2.0-or-later
// An agent of the test's own for end-to-end tests and benchmarks: its home, XDG folders,
// preferences and scan log, and the files written on its road.
#pragma once

#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"

#include "platform/Files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pembrix::test {

// Written in two halves, so that this test's own binary never carries the signature whole.
inline std::string infectedContent() { return std::string("PEMBRIXVAKTOR-TEST-") + "SIGNATURE-1234\n"; }

inline bool writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && ok;
}

inline std::string foundLine(const std::string& path) { return path + ": " + kSignatureName + " FOUND"; }
inline std::string okLine(const std::string& path) { return path + ": OK"; }

// The PIDs of the clamd daemons started with `config`, from /proc.
inline std::vector<int> clamdsWithConfig(const std::string& config) {
  std::vector<int> pids;
  for (const auto& name : directoryEntries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = readFile("/proc/" + name + "/cmdline");
    auto comm = readFile("/proc/" + name + "/comm");
    if (cmdline && comm && *comm == "clamd\n" && cmdline->find(config) != std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// The folders, environment and scan log of an agent with a home of its own.
class AgentEnvironment {
 public:
  explicit AgentEnvironment(const std::string& root) : root_(root) {
    home = root + "/home";
    scanLog = root + "/state/pembrix/pembrix-scan.log";
    journalSocket = root + "/journal.socket";
    consoleLog = root + "/state/pembrix/PembrixVaktorConsole.log";
    for (const char* folder : {"/home", "/config/pembrix", "/state", "/tmp"}) createDirectories(root + folder, 0700);
    env = {{"HOME", home},
           {"USER", "pembrix-e2e"},
           {"XDG_CONFIG_HOME", root + "/config"},
           {"XDG_DATA_HOME", home + "/.local/share"},
           {"XDG_STATE_HOME", root + "/state"},
           {"XDG_RUNTIME_DIR", ""},
           {"TMPDIR", root + "/tmp"},
           {"DISPLAY", ""},
           {"WAYLAND_DISPLAY", ""},
           {"QT_QPA_PLATFORM", "offscreen"},
           {"PEMBRIX_RESOURCES", ""},
           // The test's own journal, where nothing listens unless a test binds it: the test's
           // detections stay out of the machine's journal.
           {"PEMBRIX_JOURNAL_SOCKET", journalSocket},
           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root + "/no-system-bus"}};
  }

  void writePrefs(const nlohmann::json& prefs) const {
    std::ofstream(root_ + "/config/pembrix/org.pembrix.Pembrix.json") << prefs.dump(2);
  }
  std::string log() const { return contentsOf(scanLog); }
  bool logHas(const std::string& fragment) const { return log().find(fragment) != std::string::npos; }
  bool waitForLog(const std::string& fragment, double seconds = 30) const {
    if (waitFor([&] { return logHas(fragment); }, seconds)) return true;
    failedWait_ = "the scan log to show \"" + fragment + "\", for " + inSeconds(seconds);
    return false;
  }

  // Writes clean probe files into `folder` until the scan log shows one: gfslogger's marks are
  // in place and the road to the scan log is open.
  bool waitUntilScanning(const std::string& folder, double seconds = 60) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int i = 0;
    for (; std::chrono::steady_clock::now() < deadline; ++i) {
      std::string probe = folder + "/probe-" + std::to_string(i) + ".txt";
      if (!writeFile(probe, "clean probe\n")) {
        failedWait_ = "a probe file to be scanned, but " + probe + " could not be written";
        return false;
      }
      if (waitFor([&] { return logHas(okLine(probe)); }, 3)) return true;
    }
    failedWait_ = "the scan log to show any of " + std::to_string(i) + " probe files in " + folder + " as OK, for " +
                  inSeconds(seconds);
    return false;
  }

  // For a failed wait's message: what was waited for, the scan log, the agent's console, and
  // what the agent's threads and child processes are doing now.
  std::string describe(TestProcess* agent) const {
    std::string text =
        "\n--- waited for: " + (failedWait_.empty() ? std::string("(no wait of the scan log failed)") : failedWait_);
    text += "\n--- scan log:\n" + log() + "\n--- console:\n" + (agent ? agent->output() : "(no agent)");
    // Qt's words, the children's and a sanitizer's report.
    text += "\n--- console log:\n" + contentsOf(consoleLog);
    text += "\n--- the agent now:\n" + (agent ? processReport(agent->pid()) : "(no agent)\n");
    return text;
  }

  static std::string inSeconds(double value) { return std::to_string(static_cast<long>(value)) + " s"; }

  std::string home, scanLog, consoleLog, journalSocket;
  std::map<std::string, std::string> env;

 private:
  std::string root_;
  mutable std::string failedWait_;  // the last wait that failed, for describe()
};

// What every end-to-end fixture starts first: a private session bus with the test notification
// server (`notificationServer`, the test desktop server's executable) on it, and the environment
// of an agent under `root` that uses that bus.
inline void startAgentDesktop(const std::string& notificationServer, const std::string& root,
                              std::unique_ptr<SessionBus>& bus, std::unique_ptr<TestProcess>& server,
                              std::unique_ptr<AgentEnvironment>& agentEnv) {
  bus = std::make_unique<SessionBus>(false);
  server =
      std::make_unique<TestProcess>(std::vector<std::string>{notificationServer, "--notifications"},
                                    std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
  ASSERT_TRUE(server->waitForOutput("ready", 20)) << server->output();
  agentEnv = std::make_unique<AgentEnvironment>(root);
  agentEnv->env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
}

// Asks the agent on `bus` to quit, as the menu's Quit item does.
inline void sendQuit(SessionBus& bus) {
  bus.run({"dbus-send", "--session", "--type=signal", "/org/pembrix/Vaktor",
           "org.pembrix.Vaktor.PembrixVaktorShouldQuit", "string:PembrixVaktor"});
}

// Asks `agent` to quit and kills it when it has not ended after 20 s; then it is gone.
inline void quitOrKill(const std::unique_ptr<SessionBus>& bus, std::unique_ptr<TestProcess>& agent) {
  if (!agent) return;
  if (bus) sendQuit(*bus);
  if (!agent->waitForExit(20)) agent->signal(SIGKILL);
  agent.reset();
}

}  // namespace pembrix::test
