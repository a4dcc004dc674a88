// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/ProgramTable.h"

#include <algorithm>
#include <stdexcept>

namespace pembrix::test {
namespace {

// Forwards to the child its path has in the table, chosen at launch.
class TableChild final : public ChildProcess {
 public:
  explicit TableChild(ProgramTable& table) : table_(table) {}
  bool launch(const std::string& path, const std::vector<std::string>& arguments, ChildOutput output,
              LaunchError* error) override {
    inner_ = table_.childFor(path, arguments);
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
  ProgramTable& table_;
  std::unique_ptr<ChildProcess> inner_;
};

}  // namespace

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

bool ScriptedChild::launch(const std::string&, const std::vector<std::string>&, ChildOutput, LaunchError* error) {
  if (!program_.launchOk) {
    if (error) *error = LaunchError::notAccessible();
    return false;
  }
  if (program_.onLaunch) program_.onLaunch();
  return true;
}

std::string ScriptedChild::readChunk() {
  if (program_.gate) {
    program_.gate->wait();
    program_.gate = nullptr;
  }
  if (program_.throwOnRead) throw std::runtime_error("read(): Broken pipe");
  if (next_ >= program_.chunks.size()) return {};
  return program_.chunks[next_++];
}

void ProgramTable::set(const std::string& path, ScriptedProgram program) {
  route(path, [program = std::move(program)] { return std::make_unique<ScriptedChild>(program); });
}

void ProgramTable::route(const std::string& path, Maker maker) {
  MutexLock lock(mutex_);
  routes_[path] = std::move(maker);
}

void ProgramTable::clear() {
  MutexLock lock(mutex_);
  routes_.clear();
  launches_.clear();
}

std::vector<std::vector<std::string>> ProgramTable::launches() const {
  MutexLock lock(mutex_);
  return launches_;
}

int ProgramTable::launchesOf(const std::string& path) const {
  MutexLock lock(mutex_);
  return static_cast<int>(
      std::count_if(launches_.begin(), launches_.end(), [&](const auto& launch) { return launch.front() == path; }));
}

void ProgramTable::installInto(FakeProcessLauncher& launcher) {
  launcher.onCreate = [this] { return std::make_unique<TableChild>(*this); };
}

std::unique_ptr<ChildProcess> ProgramTable::childFor(const std::string& path,
                                                     const std::vector<std::string>& arguments) {
  Maker maker;
  {
    MutexLock lock(mutex_);
    std::vector<std::string> launch{path};
    launch.insert(launch.end(), arguments.begin(), arguments.end());
    launches_.push_back(std::move(launch));
    auto it = routes_.find(path);
    if (it == routes_.end()) return nullptr;
    maker = it->second;
  }
  return maker();
}

}  // namespace pembrix::test
