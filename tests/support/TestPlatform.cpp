// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

namespace pembrix::test {

void FakeLog::log(const std::string& message) {
  // Echoed before the lock is taken, so lines of two threads may reach stderr in another order
  // than they have in `lines_`.
  if (echo) std::cerr << "[log] " << message << "\n";
  MutexLock lock(mutex_);
  lines_.push_back(message);
}

void FakeLog::printOut(const std::string& text) {
  if (echo) std::cerr << "[out] " << text;
  MutexLock lock(mutex_);
  printed_.push_back(text);
  facts_.push_back({LineKind::agent, {}, text, {}});
}

void FakeLog::printLine(const std::string& text, const LineFacts& facts) {
  if (echo) std::cerr << "[out] " << text;
  MutexLock lock(mutex_);
  printed_.push_back(text);
  facts_.push_back(facts);
}

void FakeLog::configure(const LogSettings& settings) {
  MutexLock lock(mutex_);
  settings_ = settings;
}

std::optional<LogSettings> FakeLog::settings() const {
  MutexLock lock(mutex_);
  return settings_;
}

std::vector<LineFacts> FakeLog::facts() const {
  MutexLock lock(mutex_);
  return facts_;
}

std::vector<std::string> FakeLog::lines() const {
  MutexLock lock(mutex_);
  return lines_;
}

std::vector<std::string> FakeLog::printed() const {
  MutexLock lock(mutex_);
  return printed_;
}

// Looks inside one line at a time: a fragment that runs over two logged lines is not found.
bool FakeLog::contains(const std::string& fragment) const {
  MutexLock lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

int FakeLog::count(const std::string& line) const {
  MutexLock lock(mutex_);
  return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
}

void FakeLog::clear() {
  MutexLock lock(mutex_);
  lines_.clear();
  printed_.clear();
  facts_.clear();
}

void FakeSleeper::sleepFor(std::chrono::milliseconds duration) {
  if (!onSleep) {
    // Returning at once would let a loop under test spin instead of failing.
    ADD_FAILURE() << "FakeSleeper::sleepFor(" << duration.count() << " ms): the test scripted no sleep";
    // ADD_FAILURE only records the failure and goes on, so the throw is what leaves the sleep; the
    // record still fails the test if the code under test catches the exception.
    throw std::logic_error("FakeSleeper::sleepFor: not scripted");
  }
  // The hook runs before time moves: in a first sleep of 500 ms it still sees now() at 1 h, and
  // the caller then sees 1 h + 500 ms. A hook that throws leaves the clock where it was.
  onSleep(duration);
  advance(duration);
}

// Lock and condition are ignored, so the lock is not released during the sleep as a real wait
// would do. `onSleep` may make `woken()` true, which is why it is asked again afterwards.
bool FakeSleeper::sleepUnlessWoken(std::chrono::milliseconds duration, MutexLock&, CondVar&,
                                   const std::function<bool()>& woken) {
  if (woken()) return true;
  sleepFor(duration);
  return woken();
}

std::chrono::steady_clock::time_point FakeSleeper::now() {
  // A fixed start, so that no entry's time is ever the clock's zero.
  return std::chrono::steady_clock::time_point(std::chrono::hours(1)) + std::chrono::milliseconds(elapsed_.load());
}

std::vector<ProcessInfo> FakeProcessList::processes() {
  MutexLock lock(mutex_);
  if (machine_) return realProcessList().processes();
  // No value means the test never called set(); set({}) is a valid, empty list.
  if (!processes_) {
    ADD_FAILURE() << "FakeProcessList::processes: the test listed no processes";
    throw std::logic_error("FakeProcessList::processes: not scripted");
  }
  return *processes_;
}

unsigned FakeProcessList::ownRealUid() {
  {
    MutexLock lock(mutex_);
    if (machine_) return realProcessList().ownRealUid();
  }
  // Atomic, so it needs no lock; the mutex above only covers `machine_`.
  return ownUid.load();
}

bool FakeProcessList::hasEnded(long pid) {
  MutexLock lock(mutex_);
  if (machine_) return realProcessList().hasEnded(pid);
  if (!processes_) {
    ADD_FAILURE() << "FakeProcessList::hasEnded: the test listed no processes";
    throw std::logic_error("FakeProcessList::hasEnded: not scripted");
  }
  for (const ProcessInfo& process : *processes_) {
    if (process.pid == pid) return false;
  }
  return true;
}

// Nothing sets `machine_` back, and it is checked first, so a list given by set() no longer
// counts.
void FakeProcessList::listTheMachine() {
  MutexLock lock(mutex_);
  machine_ = true;
}

ProcessInfo listedProcess(long pid, std::vector<std::string> arguments, std::optional<unsigned> realUid,
                          std::string executable) {
  ProcessInfo info;
  info.pid = pid;
  info.executable = executable.empty() && !arguments.empty() ? arguments.front() : std::move(executable);
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole string stays. Linux keeps 15
  // characters of a process name: "/opt/a-very-long-program" gives "a-very-long-pro".
  info.name = info.executable.substr(info.executable.rfind('/') + 1).substr(0, 15);
  // Moved only now, since the executable may have been copied from its first element.
  info.arguments = std::move(arguments);
  info.realUid = realUid;
  return info;
}

void FakeProcessList::set(std::vector<ProcessInfo> processes) {
  MutexLock lock(mutex_);
  processes_ = std::move(processes);
}

std::unique_ptr<ChildProcess> FakeProcessLauncher::create() {
  if (!onCreate) throw std::logic_error("FakeProcessLauncher::create: not scripted");
  return onCreate();
}

bool FakeProcessLauncher::spawnDetached(const std::string& path, const std::vector<std::string>& arguments) {
  if (!onSpawnDetached) throw std::logic_error("FakeProcessLauncher::spawnDetached: not scripted");
  return onSpawnDetached(path, arguments);
}

void FakeUiThread::post(std::function<void()> work) {
  if (immediate) {
    work();
    return;
  }
  MutexLock lock(mutex_);
  pending_.push_back(std::move(work));
}

// Runs on the calling thread even without `immediate`, and so ahead of work still waiting in
// `pending_`.
void FakeUiThread::postAndWait(std::function<void()> work) { work(); }

int FakeUiThread::runPending() {
  int ran = 0;
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      MutexLock lock(mutex_);
      // Taken out under the lock but run without it, so that work can post again. With A and B
      // pending and A posting C, the first round runs A and B, the second C, and the answer is 3.
      batch.swap(pending_);
    }
    if (batch.empty()) return ran;
    for (auto& work : batch) {
      work();
      ++ran;
    }
  }
}

void FakeDesktopBus::observeControlSignals(std::function<void()> onRestart, std::function<void()> onQuit) {
  // Kept in public fields so that a test sends the signal by calling them; stopping the
  // observation clears only the flag.
  restart = std::move(onRestart);
  quit = std::move(onQuit);
  observingControl = true;
}

void FakeDesktopBus::observeSleepAndWake(std::function<void()> onSleep, std::function<void()> onWake) {
  sleep = std::move(onSleep);
  wake = std::move(onWake);
}

void FakePreferences::addSuiteNamed(const std::string& domain) {
  if (domain == kCompanionDomain) companionAdded = true;
}

std::optional<PrefValue> FakePreferences::object(const std::string& key) const {
  // A key present in `agent` hides the one in `companion`, whatever its value.
  if (auto it = agent.find(key); it != agent.end()) return *it;
  if (companionAdded) {
    if (auto it = companion.find(key); it != companion.end()) return *it;
  }
  return std::nullopt;
}

bool FakeNotifications::post(const Notification& notification, std::function<void()> onFailure) {
  // The caller learns of a failure in one way only: false here, with nothing recorded and no
  // callback, or true below with `onFailure` already run.
  if (!running) return false;
  {
    MutexLock lock(mutex_);
    posted_.push_back(notification);
  }
  // Called outside the lock, so the callback may itself use post() or posted().
  if (!accept && onFailure) onFailure();
  return true;
}

std::vector<Notification> FakeNotifications::posted() const {
  MutexLock lock(mutex_);
  return posted_;
}

bool FakeAuthorizer::runPrivileged(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<std::string> step{path};
  step.insert(step.end(), arguments.begin(), arguments.end());
  // Recorded whether or not `allow` lets it through, with the program's path as first element.
  steps.push_back(step);
  return allow;
}

}  // namespace pembrix::test
