// SPDX-License-Identifier: GPL-2.0-or-later
// An agent of the test's own for end-to-end tests and benchmarks: its home, XDG folders,
// preferences and scan log, and the files written on its road.
#pragma once

#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/TempDir.h"

#include "platform/Files.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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

// The folders, environment and scan log of an agent with a home of its own.
class AgentEnvironment {
 public:
  explicit AgentEnvironment(const std::string& root) : root_(root) {
    home = root + "/home";
    scanLog = root + "/state/pembrix/pembrix-scan.log";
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
           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root + "/no-system-bus"}};
  }

  void writePrefs(const nlohmann::json& prefs) const {
    std::ofstream(root_ + "/config/pembrix/org.pembrix.Pembrix.json") << prefs.dump(2);
  }
  std::string log() const { return contentsOf(scanLog); }
  bool logHas(const std::string& fragment) const { return log().find(fragment) != std::string::npos; }
  bool waitForLog(const std::string& fragment, double seconds = 30) const {
    return waitFor([&] { return logHas(fragment); }, seconds);
  }

  // Writes clean probe files into `folder` until the scan log shows one: gfslogger's marks are
  // in place and the road to the scan log is open.
  bool waitUntilScanning(const std::string& folder, double seconds = 60) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      std::string probe = folder + "/probe-" + std::to_string(i) + ".txt";
      if (!writeFile(probe, "clean probe\n")) return false;
      if (waitForLog(okLine(probe), 3)) return true;
    }
    return false;
  }

  std::string home, scanLog;
  std::map<std::string, std::string> env;

 private:
  std::string root_;
};

}  // namespace pembrix::test
