// End to end, as a user meets it: the real agent watching a home with the real gfslogger and a
// private clamd. Measures the time from the close() of an infected file to its FOUND line in the
// scan log (target: median under 1.5 s with the one-second stability wait), and a burst of 1,000
// infected files written at once (target: every one found once, the last within 2.5 s).
// Needs root (fanotify); prints its results and exits 1 when a target is missed.
#include "tests/e2e/AgentEnvironment.h"
#include "tests/support/TestProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
    std::puts("watcher_e2e_bench: needs root (gfslogger on fanotify); skipped");
    return 0;
  }
  TempDir temp;
  PrivateClamd clamd(temp.path());
  SessionBus bus(false);
  AgentEnvironment agentEnv(temp.path() + "/agent");
  agentEnv.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  agentEnv.writePrefs({{"PathToClamav", clamd.folder()},
                       {"VaktorFolderArray",
                        nlohmann::json::array({{{"pathName", agentEnv.home}, {"WatchSubdirs", true}}})}});
  TestProcess agent({PEMBRIX_AGENT}, agentEnv.env);
  if (!agentEnv.waitUntilScanning(agentEnv.home)) {
    std::fprintf(stderr, "the agent never scanned a probe:\n%s\n", agentEnv.log().c_str());
    return 1;
  }
  LogTail tail(agentEnv.scanLog);
  tail.newLines();
  bool met = true;

  // One infected file at a time.
  const int kSingles = 15;
  std::vector<double> latencies;
  for (int i = 0; i < kSingles; ++i) {
    std::string path = agentEnv.home + "/single-" + std::to_string(i) + ".txt";
    writeFile(path, infectedContent());
    auto closed = Clock::now();
    std::string wanted = foundLine(path);
    bool found = false;
    while (!found && Clock::now() - closed < std::chrono::seconds(30)) {
      for (const auto& line : tail.newLines()) found = found || endsWith(line, wanted);
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!found) {
      std::fprintf(stderr, "%s was not found within 30 s\n", path.c_str());
      return 1;
    }
    latencies.push_back(seconds(Clock::now() - closed));
  }
  std::sort(latencies.begin(), latencies.end());
  double median = latencies[latencies.size() / 2];
  std::printf("close() to FOUND line, %d files one at a time: median %.3f s, min %.3f s, max %.3f s "
              "(target: median < 1.500 s, i.e. < 50 ms beyond the 1 s stability wait)\n",
              kSingles, median, latencies.front(), latencies.back());
  met = met && median < 1.5;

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
      }
    }
    if (foundCount < kBurst) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int twice = 0;
  for (const auto& [line, count] : seen) twice += count > 1;
  double last = seconds(lastFound - lastClosed);
  std::printf("burst of %d infected files: %d found, %d found more than once, the last %.3f s after the "
              "last close() (target: all once, the last within 2.500 s); writing took %.3f s, the first "
              "was found %.3f s after the last close()\n",
              kBurst, foundCount, twice, last, seconds(lastClosed - firstClosed), seconds(firstFound - lastClosed));
  met = met && foundCount == kBurst && twice == 0 && last < 2.5;

  bus.run({"dbus-send", "--session", "--type=signal", "/org/pembrix/Vaktor",
           "org.pembrix.Vaktor.PembrixVaktorShouldQuit", "string:PembrixVaktor"});
  if (!agent.waitForExit(20)) agent.signal(SIGKILL);
  return met ? 0 : 1;
}
