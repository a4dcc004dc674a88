// SPDX-License-Identifier: GPL-2.0-or-later
// End to end, as a user meets it: the real agent watching a home with the real gfslogger and a
// private clamd. Measures the time from the last close() of an infected file to its FOUND line
// in the scan log, 30 files each: written and closed once, renamed into place, closed and
// reopened to append (counting OK lines for the first half), and with ScanOnLastClose off (the
// plain wait); and a burst of 1,000 infected files written at once (every one found once).
// A notification server (dunst on a private X server) owns the bus's notification name, as on
// a desktop. Needs root (fanotify); prints its results, and exits 1 only when it could not run.
#include "tests/e2e/AgentEnvironment.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <thread>
#include <vector>

using namespace pembrix;
using namespace pembrix::test;
using Clock = std::chrono::steady_clock;

namespace {

// Reads what the scan log gained since the last call, as whole lines.
class LogTail {
 public:
  explicit LogTail(std::string path) : path_(std::move(path)) {}
  std::vector<std::string> newLines() {
    std::vector<std::string> lines;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lines;
    char buffer[65536];
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, offset_)) > 0) {
      offset_ += n;
      pending_.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0, end;
    while ((end = pending_.find('\n', start)) != std::string::npos) {
      lines.push_back(pending_.substr(start, end - start));
      start = end + 1;
    }
    pending_.erase(0, start);
    return lines;
  }

 private:
  std::string path_;
  off_t offset_ = 0;
  std::string pending_;
};

bool endsWith(const std::string& line, const std::string& tail) {
  return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::puts("watcher_e2e_bench: needs root (gfslogger on fanotify); not run");
    return 2;
  }
  TempDir temp;
  PrivateClamd clamd(temp.path());
  SessionBus bus(false);
  // dunst on a private X server: the notification server of the burst.
  TestProcess xserver({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, {});
  // Xvfb writes its display number as a line of its own; its warnings share the pipe.
  std::string display;
  auto displayNumber = [&] {
    const std::string& output = xserver.output();
    for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = output.substr(start, end - start);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display = ":" + line;
    }
    return !display.empty();
  };
  if (!waitFor(displayNumber, 30)) {
    std::fprintf(stderr, "Xvfb did not start:\n%s\n", xserver.output().c_str());
    return 1;
  }
  TestProcess dunst({"dunst"}, {{"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  auto serverOwned = [&] {
    auto [status, output] =
        bus.run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"});
    return status == 0 && output.find("boolean true") != std::string::npos;
  };
  if (!waitFor(serverOwned, 30)) {
    std::fprintf(stderr, "dunst did not take the notification name:\n%s\n", dunst.output().c_str());
    return 1;
  }
  AgentEnvironment agentEnv(temp.path() + "/agent");
  agentEnv.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  // The session's runtime folder is a private tmpfs on a desktop (no TMPDIR): the agent keeps
  // its working files there.
  TestMount runtime(temp.path() + "/run-user");
  if (!runtime.mounted() || chmod(runtime.point().c_str(), 0700) != 0) {
    std::fprintf(stderr, "cannot make the runtime folder: %s\n", runtime.error().c_str());
    return 1;
  }
  agentEnv.env["XDG_RUNTIME_DIR"] = runtime.point();
  agentEnv.env["TMPDIR"] = "";
  agentEnv.writePrefs(
      {{"PathToClamav", clamd.folder()},
       {"VaktorFolderArray", nlohmann::json::array({{{"pathName", agentEnv.home}, {"WatchSubdirs", true}}})}});
  auto prefsWith = [&](bool scanOnLastClose) {
    nlohmann::json prefs = {
        {"PathToClamav", clamd.folder()},
        {"VaktorFolderArray", nlohmann::json::array({{{"pathName", agentEnv.home}, {"WatchSubdirs", true}}})}};
    if (!scanOnLastClose) prefs["ScanOnLastClose"] = false;
    return prefs;
  };
  agentEnv.writePrefs(prefsWith(true));
  auto agentProcess = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, agentEnv.env);
  if (!agentEnv.waitUntilScanning(agentEnv.home)) {
    std::fprintf(stderr, "the agent never scanned a probe:\n%s\n", agentEnv.log().c_str());
    return 1;
  }
  LogTail tail(agentEnv.scanLog);
  tail.newLines();
  bool met = true;

  // Files one at a time, each written by `write`, which answers the time of its last close;
  // the lines each file got before its FOUND go to `before`.
  const int kSingles = 30;
  std::map<std::string, std::vector<std::string>> before;
  auto singles = [&](const std::string& tag, const std::function<Clock::time_point(const std::string&)>& write)
      -> std::optional<std::pair<double, double>> {
    std::vector<double> latencies;
    for (int i = 0; i < kSingles; ++i) {
      std::string path = agentEnv.home + "/" + tag + "-" + std::to_string(i) + ".txt";
      auto closed = write(path);
      std::string wanted = foundLine(path);
      bool found = false;
      while (!found && Clock::now() - closed < std::chrono::seconds(30)) {
        for (const auto& line : tail.newLines()) {
          if (endsWith(line, wanted)) {
            found = true;
          } else if (size_t at = line.find(path + ": "); at != std::string::npos) {
            before[path].push_back(line.substr(at + path.size() + 2));
          }
        }
        if (!found) std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      if (!found) {
        std::fprintf(stderr, "%s was not found within 30 s\n", path.c_str());
        return std::nullopt;
      }
      latencies.push_back(seconds(Clock::now() - closed));
    }
    std::sort(latencies.begin(), latencies.end());
    double median = latencies[latencies.size() / 2];
    double p95 = latencies[(latencies.size() * 95 + 99) / 100 - 1];
    std::printf(
        "close() to FOUND line, %s, %d files one at a time: median %.3f s, 95th %.3f s, min %.3f s, max %.3f s\n",
        tag.c_str(), kSingles, median, p95, latencies.front(), latencies.back());
    return std::pair(median, p95);
  };
  auto pauseFor = [](std::chrono::milliseconds span) {
    auto until = Clock::now() + span;
    while (Clock::now() < until) std::this_thread::sleep_for(until - Clock::now());
  };
  auto writtenOnce = [](const std::string& path) {
    writeFile(path, infectedContent());
    return Clock::now();
  };
  auto renamedIntoPlace = [](const std::string& path) {
    writeFile(path + ".part", infectedContent());
    rename((path + ".part").c_str(), path.c_str());
    return Clock::now();
  };
  const std::string content = infectedContent();
  auto reopenedToAppend = [&](const std::string& path) {
    writeFile(path, content.substr(0, content.size() / 2));
    pauseFor(std::chrono::milliseconds(100));
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::string rest = content.substr(content.size() / 2);
    if (fd >= 0 && write(fd, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) std::perror("append");
    if (fd >= 0) close(fd);
    return Clock::now();
  };
  auto once = singles("written-once", writtenOnce);
  auto renamed = once ? singles("renamed", renamedIntoPlace) : std::nullopt;
  auto reopened = renamed ? singles("reopened", reopenedToAppend) : std::nullopt;
  if (!once || !renamed || !reopened) return 1;
  int okForAHalf = 0, otherLines = 0;
  for (const auto& [path, lines] : before) {
    if (path.find("/reopened-") == std::string::npos) {
      otherLines += static_cast<int>(lines.size());
      continue;
    }
    for (const auto& line : lines) okForAHalf += line == "OK";
  }
  met = met && once->first <= 0.050 && once->second <= 0.150 && renamed->first <= 0.050 && renamed->second <= 0.150 &&
        otherLines == 0;
  std::printf(
      "TABLE\tclose() to FOUND, written and closed once: median / 95th of %d\t%.0f ms / %.0f ms\t<= 50 ms / <= 150 ms\n",
      kSingles, once->first * 1000, once->second * 1000);
  std::printf(
      "TABLE\tclose() to FOUND, renamed into place (.part): median / 95th of %d\t%.0f ms / %.0f ms\t<= 50 ms / <= 150 ms\n",
      kSingles, renamed->first * 1000, renamed->second * 1000);
  std::printf(
      "TABLE\tclosed, reopened after 0.1 s to append the rest: OK lines for the first half, of %d; other lines\t%d; %d\t-; 0\n",
      kSingles, okForAHalf, otherLines);
  std::printf("closed and reopened to append: median %.3f s, 95th %.3f s to the FOUND of the whole file\n",
              reopened->first, reopened->second);

  // A burst written at once.
  const int kBurst = 1000;
  const std::string burst = agentEnv.home + "/burst";
  createDirectory(burst, 0700);
  std::map<std::string, int> seen;
  for (int i = 0; i < kBurst; ++i) seen[foundLine(burst + "/infected-" + std::to_string(i) + ".txt")] = 0;
  auto firstClosed = Clock::now();
  for (int i = 0; i < kBurst; ++i) writeFile(burst + "/infected-" + std::to_string(i) + ".txt", infectedContent());
  auto lastClosed = Clock::now();
  int foundCount = 0;
  auto lastFound = lastClosed, firstFound = lastClosed;
  std::vector<double> foundAt;
  while (foundCount < kBurst && Clock::now() - lastClosed < std::chrono::seconds(60)) {
    for (const auto& line : tail.newLines()) {
      // A scan line is a time stamp, then the client's line: "PATH: SIGNATURE FOUND".
      size_t at = line.find(burst);
      if (at == std::string::npos) continue;
      auto it = seen.find(line.substr(at));
      if (it != seen.end() && it->second++ == 0) {
        if (foundCount == 0) firstFound = Clock::now();
        ++foundCount;
        lastFound = Clock::now();
        foundAt.push_back(seconds(lastFound - lastClosed));
      }
    }
    if (foundCount < kBurst) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int twice = 0;
  for (const auto& [line, count] : seen) twice += count > 1;
  double last = seconds(lastFound - lastClosed);
  std::printf(
      "burst of %d infected files: %d found, %d found more than once, the last %.3f s after the "
      "last close() (target: all once, the last within 0.800 s); writing took %.3f s, the first "
      "was found %.3f s after the last close()\n",
      kBurst, foundCount, twice, last, seconds(lastClosed - firstClosed), seconds(firstFound - lastClosed));
  met = met && foundCount == kBurst && twice == 0 && last <= 0.8;
  if (!foundAt.empty()) {
    std::printf("  found after the last close(): 10%% by %.3f s, 50%% by %.3f s, 90%% by %.3f s, all by %.3f s\n",
                foundAt[foundAt.size() / 10], foundAt[foundAt.size() / 2], foundAt[foundAt.size() * 9 / 10],
                foundAt.back());
  }
  long rssKb = -1;
  if (auto status = readFile("/proc/" + std::to_string(agentProcess->pid()) + "/status")) {
    size_t at = status->find("VmRSS:");
    if (at != std::string::npos) rssKb = std::strtol(status->c_str() + at + 6, nullptr, 10);
  }
  std::printf("agent RSS after the burst: %.1f MB (target <= 100 MB)\n", rssKb / 1024.0);
  met = met && rssKb >= 0 && rssKb <= 100 * 1024;
  std::printf(
      "TABLE\tburst of %d infections with dunst on the bus: found once / last after the burst / agent RSS\t"
      "%d of %d (%d twice) / %.2f s / %.0f MB\tall once / <= 0.8 s / <= 100 MB\n",
      kBurst, foundCount, kBurst, twice, last, rssKb / 1024.0);

  // The plain wait, with the preference off: a new agent that reads it.
  auto quitAgent = [&] {
    bus.run({"dbus-send", "--session", "--type=signal", "/org/pembrix/Vaktor",
             "org.pembrix.Vaktor.PembrixVaktorShouldQuit", "string:PembrixVaktor"});
    if (!agentProcess->waitForExit(20)) agentProcess->signal(SIGKILL);
    agentProcess.reset();
  };
  quitAgent();
  agentEnv.writePrefs(prefsWith(false));
  agentProcess = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, agentEnv.env);
  if (!agentEnv.waitUntilScanning(agentEnv.home)) {
    std::fprintf(stderr, "the agent with ScanOnLastClose off never scanned a probe:\n%s\n", agentEnv.log().c_str());
    return 1;
  }
  tail.newLines();
  auto plain = singles("plain-wait", writtenOnce);
  if (!plain) return 1;
  std::printf(
      "TABLE\tclose() to FOUND with ScanOnLastClose off (the plain wait): median / 95th of %d\t%.0f ms / %.0f ms\t1 s wait + the same work\n",
      kSingles, plain->first * 1000, plain->second * 1000);
  std::printf(met ? "every target met\n" : "TARGET MISSED\n");

  quitAgent();
  dunst.signal(SIGTERM);
  if (!dunst.waitForExit(20)) dunst.signal(SIGKILL);
  xserver.signal(SIGTERM);
  if (!xserver.waitForExit(20)) xserver.signal(SIGKILL);
  return 0;
}
