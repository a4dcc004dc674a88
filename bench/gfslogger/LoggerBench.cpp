// SPDX-License-Identifier: GPL-2.0-or-later
// Measures how fast gfslogger reports files that are created and closed, and how many it loses,
// side by side with fatrace in the same run (both watch while one burst of files is made).
//
//   gfslogger_bench --gfslogger PATH [--files N] [--fatrace PATH] [--dir FOLDER] [--threads N]
//                   [--tmpfs] [--alone]
//
// --tmpfs makes the files on a tmpfs mounted for the round (files are made faster there).
//
// Run as root. With --alone each tool also gets a burst of its own.

#include "gfslogger/LineCodec.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One watching tool: its process, its output pipe, and what it reported of the burst.
struct Tool {
  Tool(std::string toolName, std::vector<std::string> args) : name(std::move(toolName)), argv(std::move(args)) {}

  std::string name;
  std::vector<std::string> argv;
  pid_t pid = -1;
  int out = -1;
  std::string pending;  // output after the last line feed
  std::string prefix;   // paths of interest start with this
  std::unordered_set<std::string> seen;
  std::string lastProbe;
  Clock::time_point lastSeen{};
  std::uint64_t overflowLines = 0;
  double cpuSeconds = 0;  // user + system time of the tool and its children, from wait4

  bool start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out = fds[0];
    if (rc != 0) {
      std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
      return false;
    }
    return true;
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      struct rusage usage {};
      ::wait4(pid, nullptr, 0, &usage);
      cpuSeconds =
          usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
      pid = -1;
    }
    if (out >= 0) ::close(out);
    out = -1;
  }

  // The path a line names, in this tool's output format.
  std::optional<std::string> pathOf(const std::string& line) const {
    if (name == "gfslogger") return pembrix::decodeLoggerLine(line);
    const std::size_t at = line.find(" /");  // "comm(pid): TYPES /path"
    if (at == std::string::npos) return std::nullopt;
    return line.substr(at + 1);
  }

  void read() {
    char buffer[1 << 16];
    const ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = pending.substr(start, end - start);
      if (line.find("overflow") != std::string::npos) ++overflowLines;
      const std::optional<std::string> path = pathOf(line);
      if (!path || !path->starts_with(prefix)) continue;
      if (path->find("/probe-") != std::string::npos) {
        lastProbe = *path;
      } else if (seen.insert(*path).second) {
        lastSeen = Clock::now();
      }
    }
    pending.erase(0, start);
  }
};

void pumpAll(std::vector<Tool*>& tools, int timeoutMs) {
  std::vector<pollfd> fds;
  for (Tool* t : tools) fds.push_back({t->out, POLLIN, 0});
  if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (fds[i].revents & POLLIN) tools[i]->read();
  }
}

bool touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Writes probe files until every tool has reported one: all of them are watching.
bool waitUntilWatching(std::vector<Tool*>& tools, const std::string& dir) {
  const auto deadline = Clock::now() + 10s;
  for (int i = 0; Clock::now() < deadline; ++i) {
    const std::string probe = dir + "/probe-" + std::to_string(i);
    if (!touch(probe)) return false;
    const auto until = Clock::now() + 200ms;
    while (Clock::now() < until) pumpAll(tools, 20);
    bool all = true;
    for (Tool* t : tools) all = all && !t->lastProbe.empty();
    if (all) return true;
  }
  return false;
}

// The folder of one round; with a tmpfs of its own mounted on it when asked. Removed after.
struct BurstFolder {
  std::string path;
  bool mounted = false;
  ~BurstFolder() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Stops the tools when a round ends, whichever way.
struct StopTools {
  std::vector<Tool*> tools;
  ~StopTools() {
    for (Tool* t : tools) t->stop();
  }
};

int runRound(const std::string& title, std::vector<Tool*> tools, const std::string& base, int files, int threads,
             bool tmpfs) {
  char name[4096];
  std::snprintf(name, sizeof name, "%s/gfslogger-bench-XXXXXX", base.c_str());
  if (::mkdtemp(name) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  BurstFolder folder{name};
  if (tmpfs) {
    if (::mount("gfslogger-bench", name, "tmpfs", 0, "size=512m,nr_inodes=0") != 0) {
      std::perror("mount tmpfs");
      return 1;
    }
    folder.mounted = true;
  }
  const std::string dir = name;
  StopTools stopTools{tools};
  for (Tool* t : tools) {
    t->prefix = dir + "/";
    if (!t->start()) return 1;
  }
  if (!waitUntilWatching(tools, dir)) {
    std::vector<Tool*> watching;
    for (Tool* t : tools) {
      if (!t->lastProbe.empty()) {
        watching.push_back(t);
        continue;
      }
      std::printf("%s does not watch %s: left out of this round\n", t->name.c_str(), dir.c_str());
      t->stop();
    }
    tools = watching;
    if (tools.empty()) return 1;
  }
  // One folder per creator thread: files in one folder are made one at a time.
  for (int c = 0; c < threads; ++c) {
    if (::mkdir((dir + "/t" + std::to_string(c)).c_str(), 0755) != 0) {
      std::perror("mkdir");
      return 1;
    }
  }

  std::atomic<int> running{threads};  // lowered by each creator thread as it ends
  std::atomic<Clock::rep> createTicks{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> creators;
  for (int c = 0; c < threads; ++c) {
    creators.emplace_back([&, c] {
      for (int i = c; i < files; i += threads) touch(dir + "/t" + std::to_string(c) + "/f" + std::to_string(i));
      if (--running == 0) createTicks = (Clock::now() - t0).count();
    });
  }
  // Read while the files are made, then until every tool has all of them or is quiet for 3 s.
  auto quietSince = Clock::now();
  std::size_t lastTotal = 0;
  for (;;) {
    pumpAll(tools, 50);
    std::size_t total = 0;
    bool complete = true;
    for (Tool* t : tools) {
      total += t->seen.size();
      complete = complete && t->seen.size() >= static_cast<std::size_t>(files);
    }
    if (total != lastTotal) {
      lastTotal = total;
      quietSince = Clock::now();
    }
    if (running == 0 && (complete || Clock::now() - quietSince > 3s)) break;
  }
  for (std::thread& t : creators) t.join();
  const Clock::duration createTime(createTicks.load());

  std::printf("\n%s: %d files created and closed by %d threads on %s in %.3f s (%.0f files/s)\n", title.c_str(), files,
              threads, tmpfs ? "a fresh tmpfs" : base.c_str(), seconds(createTime), files / seconds(createTime));
  std::printf("  %-10s %9s %7s %9s %12s %9s %9s %11s\n", "tool", "reported", "lost", "last at", "events/s", "overflow",
              "cpu", "cpu/event");
  for (Tool* t : tools) {
    const double at = t->seen.empty() ? 0 : seconds(t->lastSeen - t0);
    t->stop();
    std::printf("  %-10s %9zu %7zu %8.3fs %12.0f %9" PRIu64 " %8.3fs %9.2fus\n", t->name.c_str(), t->seen.size(),
                static_cast<std::size_t>(files) - t->seen.size(), at, at > 0 ? t->seen.size() / at : 0.0,
                t->overflowLines, t->cpuSeconds, t->seen.empty() ? 0.0 : t->cpuSeconds * 1e6 / t->seen.size());
    // The line bench/run-all.sh gathers into its table.
    std::printf("TABLE\t%s, %d files: %s events lost, CPU per event\t%zu lost, %.2f us\t-\n", title.c_str(), files,
                t->name.c_str(), static_cast<std::size_t>(files) - t->seen.size(),
                t->seen.empty() ? 0.0 : t->cpuSeconds * 1e6 / t->seen.size());
    t->seen.clear();
    t->lastProbe.clear();
    t->pending.clear();
    t->overflowLines = 0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string gfslogger, fatrace = "/usr/sbin/fatrace", base = "/tmp";
  int files = 100000;
  int threads = 4;
  bool alone = false;
  bool tmpfs = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--gfslogger" && i + 1 < argc) {
      gfslogger = argv[++i];
    } else if (arg == "--fatrace" && i + 1 < argc) {
      fatrace = argv[++i];
    } else if (arg == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (arg == "--files" && i + 1 < argc) {
      files = std::stoi(argv[++i]);
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--tmpfs") {
      tmpfs = true;
    } else if (arg == "--alone") {
      alone = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s --gfslogger PATH [--files N] [--fatrace PATH] "
                   "[--dir FOLDER] [--threads N] [--tmpfs] [--alone]\n",
                   argv[0]);
      return 2;
    }
  }
  if (gfslogger.empty() || ::geteuid() != 0) {
    std::fprintf(stderr, "needs --gfslogger PATH, and root\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  Tool ours{"gfslogger", {gfslogger}};
  // -f W: close-after-write events only, the ones gfslogger reports.
  Tool theirs{"fatrace", {fatrace, "-f", "W"}};
  if (runRound("side by side", {&ours, &theirs}, base, files, threads, tmpfs) != 0) return 1;
  if (alone) {
    if (runRound("gfslogger alone", {&ours}, base, files, threads, tmpfs) != 0 ||
        runRound("fatrace alone", {&theirs}, base, files, threads, tmpfs) != 0) {
      return 1;
    }
  }
  return 0;
}
