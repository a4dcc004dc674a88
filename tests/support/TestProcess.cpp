// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/TestProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pembrix::test {
namespace {

// Leaves out each inherited variable named in `changes`, then adds the non-empty ones, so no name
// occurs twice. With {A: "1", B: ""} the old A and B go, "A=1" is added and B stays unset.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!changes.count(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the spawn has
// returned. The closing nullptr marks the end of the array for posix_spawnp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

TestProcess::TestProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int fds[2];
  // Close-on-exec keeps both original ends out of the child; the copies that dup2 makes as 1 and 2
  // do not carry the flag and stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto args = argv;
  auto envStrings = environmentWith(env);
  auto argp = pointers(args);
  auto envp = pointers(envStrings);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child must hold the only write end, or the pipe would never report its end.
  close(fds[1]);
  // posix_spawnp returns the error number instead of setting errno. The destructor does not run
  // for a constructor that throws, so the read end is closed here.
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
  }
  pid_ = pid;
  fd_ = fds[0];
  // With an empty pipe read() must return at once; blocking there would defeat the deadlines of
  // the waiting methods.
  fcntl(fd_, F_SETFL, O_NONBLOCK);
}

TestProcess::~TestProcess() {
  if (!reaped_ && pid_ > 0) {
    // SIGKILL cannot be caught or ignored, so the wait without a time limit ends.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

const std::string& TestProcess::output() {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd_, buffer, sizeof buffer);
    // An empty pipe, its end and a read error all stop the loop; what was read before is kept.
    if (n <= 0) break;
    output_.append(buffer, static_cast<size_t>(n));
  }
  return output_;
}

std::optional<int> TestProcess::waitForExit(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // Emptied on each round, since a child blocked on a full pipe could never exit.
    output();
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // From here on the PID may belong to another process, so neither signal() nor the destructor
      // uses it again.
      reaped_ = true;
      // Fetches what the child wrote between the last read and its exit.
      output();
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // At most 10 ms, because a child can exit while a descendant keeps the pipe open and silent.
    poll(&p, 1, 10);
  }
}

bool TestProcess::waitForOutput(const std::string& fragment, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Searches all output since the start, so a fragment printed before the call counts, and it is
  // checked at least once even with 0 seconds.
  while (output().find(fragment) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, 10);
  }
  return true;
}

bool TestProcess::waitForLines(size_t lines, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const std::string& text = output();
    // Counts newlines, so a last line still being written is not counted.
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, 10);
  }
}

void TestProcess::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

SessionBus::SessionBus(bool withServices, bool anyUser) {
  std::vector<std::string> argv = {"dbus-daemon", "--fork", "--print-address=1", "--print-pid=1"};
  if (withServices) {
    argv.push_back("--session");
  } else {
    char name[] = "/tmp/pembrix-bus-XXXXXX.conf";
    int fd = mkstemps(name, 5);
    if (fd < 0) throw std::runtime_error("mkstemps");
    close(fd);
    configPath_ = name;
    std::ofstream(configPath_) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                               << (anyUser ? "<allow user=\"*\"/>" : "") << "</policy></busconfig>\n";
    argv.push_back("--config-file=" + configPath_);
  }
  // The forked daemon prints both lines, so they may come after its starting process has ended.
  TestProcess starter(argv);
  constexpr double kDeadline = 20;
  bool complete = starter.waitForLines(2, kDeadline);
  auto status = starter.waitForExit(kDeadline);
  const std::string& out = starter.output();
  auto failure = [&](const std::string& why) {
    return std::runtime_error("dbus-daemon --fork: " + why + "; exit status " +
                              (status ? std::to_string(*status) : std::string("(still running)")) + ", it printed: \"" +
                              out + "\"");
  };
  if (!complete) throw failure("no address and PID line within " + std::to_string(int(kDeadline)) + " s");
  if (status != 0) throw failure("it failed");
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = out.substr(start, end - start);
    if (line.rfind("unix:", 0) == 0) {
      address_ = line;
    } else if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos && line.size() < 10) {
      pid_ = std::stoi(line);
    }
  }
  if (address_.empty() || pid_ <= 0) throw failure("no address or no PID line");
}

SessionBus::~SessionBus() {
  // The daemon is no child of the test after its fork, so it is signalled but not waited for.
  if (pid_ > 0) kill(pid_, SIGTERM);
  if (!configPath_.empty()) unlink(configPath_.c_str());
}

std::pair<int, std::string> SessionBus::run(const std::vector<std::string>& argv) const {
  return runToEnd(argv, {{"DBUS_SESSION_BUS_ADDRESS", address_}});
}

std::pair<int, std::string> runToEnd(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env, double seconds) {
  TestProcess process(argv, env);
  auto status = process.waitForExit(seconds);
  // -1 stands for a program that outlived `seconds`; the destructor kills it after its output has
  // been copied.
  return {status.value_or(-1), process.output()};
}

namespace {

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string wholeFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state letter and the parent of /proc/PID/stat; the name in parentheses may hold anything.
std::pair<char, int> stateAndParent(const std::string& stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return {'?', 0};
  std::istringstream rest(stat.substr(close + 2));
  char state = '?';
  int parent = 0;
  rest >> state >> parent;
  return {state, parent};
}

std::string commandLine(int pid) {
  std::string text = wholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text.empty() ? "(" + firstLine("/proc/" + std::to_string(pid) + "/comm") + ")" : text;
}

}  // namespace

std::string processReport(int pid) {
  namespace fs = std::filesystem;
  const std::string root = "/proc/" + std::to_string(pid);
  std::error_code ec;
  if (pid <= 0 || !fs::exists(root, ec)) return "process " + std::to_string(pid) + ": gone\n";
  std::string report = "process " + std::to_string(pid) + ": " + commandLine(pid) + "\n";
  for (const auto& task : fs::directory_iterator(root + "/task", ec)) {
    const std::string at = task.path().string();
    const auto [state, parent] = stateAndParent(firstLine(at + "/stat"));
    (void)parent;
    report += "  thread " + task.path().filename().string() + " " + firstLine(at + "/comm") + ": state " + state +
              ", waits in " + firstLine(at + "/wchan") + "\n";
  }
  // Every process below it, by walking the parents of all processes this test can see.
  std::map<int, int> parents;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    parents[std::stoi(name)] = stateAndParent(firstLine(entry.path().string() + "/stat")).second;
  }
  std::string children;
  for (const auto& [child, parent] : parents) {
    for (int up = parent; up > 0 && parents.count(up); up = parents[up]) {
      if (up == pid) {
        children += "  child " + std::to_string(child) + ": " + commandLine(child) + "\n";
        break;
      }
    }
  }
  return report + (children.empty() ? "  no child processes\n" : children);
}

}  // namespace pembrix::test
