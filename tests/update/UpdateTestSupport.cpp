// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/update/UpdateTestSupport.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace pembrix::test {
namespace {

// Forwards to the child its path is routed to, chosen at launch.
class RoutedChild final : public ChildProcess {
 public:
  explicit RoutedChild(ProgramRouter& router) : router_(router) {}
  bool launch(const std::string& path, const std::vector<std::string>& arguments, ChildOutput output,
              LaunchError* error) override {
    inner_ = router_.childFor(path, arguments);
    if (!inner_) {
      if (error) *error = LaunchError::notAccessible();
      return false;
    }
    return inner_->launch(path, arguments, output, error);
  }
  std::string readChunk() override { return inner_ ? inner_->readChunk() : std::string(); }
  int waitUntilExit() override { return inner_ ? inner_->waitUntilExit() : -1; }
  bool isRunning() override { return inner_ && inner_->isRunning(); }
  int pid() const override { return inner_ ? inner_->pid() : 0; }
  void kill(int signal) override {
    if (inner_) inner_->kill(signal);
  }

 private:
  ProgramRouter& router_;
  std::unique_ptr<ChildProcess> inner_;
};

class FreshclamChild final : public ChildProcess {
 public:
  explicit FreshclamChild(ScriptedFreshclam script) : script_(std::move(script)) {}
  bool launch(const std::string&, const std::vector<std::string>&, ChildOutput, LaunchError* error) override {
    if (!script_.launchOk && error) *error = LaunchError::notAccessible();
    return script_.launchOk;
  }
  std::string readChunk() override {
    if (script_.gate) {
      script_.gate->wait();
      script_.gate = nullptr;
    }
    if (script_.throwOnRead) throw std::runtime_error("read(): Broken pipe");
    if (next_ >= script_.chunks.size()) return {};
    return script_.chunks[next_++];
  }
  int waitUntilExit() override { return script_.status; }
  bool isRunning() override { return false; }
  int pid() const override { return 0; }
  void kill(int) override {}

 private:
  ScriptedFreshclam script_;
  size_t next_ = 0;
};

}  // namespace

void ProgramRouter::route(const std::string& path, Maker maker) {
  MutexLock lock(mutex_);
  routes_[path] = std::move(maker);
}

void ProgramRouter::clear() {
  MutexLock lock(mutex_);
  routes_.clear();
  launches_.clear();
}

std::vector<std::vector<std::string>> ProgramRouter::launches() const {
  MutexLock lock(mutex_);
  return launches_;
}

int ProgramRouter::launchesOf(const std::string& path) const {
  MutexLock lock(mutex_);
  return static_cast<int>(
      std::count_if(launches_.begin(), launches_.end(), [&](const auto& launch) { return launch.front() == path; }));
}

void ProgramRouter::installInto(FakeProcessLauncher& launcher) {
  launcher.onCreate = [this] { return std::make_unique<RoutedChild>(*this); };
}

std::unique_ptr<ChildProcess> ProgramRouter::childFor(const std::string& path,
                                                      const std::vector<std::string>& arguments) {
  Maker maker;
  {
    MutexLock lock(mutex_);
    std::vector<std::string> launch = {path};
    launch.insert(launch.end(), arguments.begin(), arguments.end());
    launches_.push_back(std::move(launch));
    auto it = routes_.find(path);
    if (it == routes_.end()) return nullptr;
    maker = it->second;
  }
  return maker();
}

void Gate::open() {
  MutexLock lock(mutex_);
  open_ = true;
  changed_.broadcast();
}

bool Gate::isWaitedOn() const {
  MutexLock lock(mutex_);
  return waiting_ > 0;
}

void Gate::wait() {
  MutexLock lock(mutex_);
  ++waiting_;
  changed_.wait(lock, [this]() PEMBRIX_REQUIRES(mutex_) { return open_; });
  --waiting_;
}

std::unique_ptr<ChildProcess> ScriptedFreshclam::make() const { return std::make_unique<FreshclamChild>(*this); }

LaunchedController& LaunchedController::instance() {
  // Never destroyed: threads it started keep using it until the process ends.
  static LaunchedController* launched = new LaunchedController();
  return *launched;
}

LaunchedController::LaunchedController() {
  tp.strings.texts = {
      {"SUCCESSFUL", kUpdatedText}, {"ALREADY_UP_TO_DATE", kUpToDateText}, {"UNKNOWN_ERROR", kUpdateErrorText}};
  tp.ui.immediate = false;
  // The dispatcher's cycle sleeps; parked there, it costs nothing.
  tp.sleeper.onSleep = [](std::chrono::milliseconds) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  };
  tp.processList.set({});
  programs.installInto(tp.processes);
  controller = std::make_unique<PembrixVaktor>(tp.platform, rooms, menu);
  controller->applicationDidFinishLaunching();
  tp.ui.runPending();
}

}  // namespace pembrix::test
