// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/engine/EngineTestSupport.h"

#include <algorithm>

namespace pembrix::test {
namespace {

class TableChild final : public ChildProcess {
 public:
  explicit TableChild(ProgramTable& table) : table_(table) {}
  bool launch(const std::string& path, const std::vector<std::string>& arguments, ChildOutput,
              LaunchError* error) override {
    auto program = table_.launch(path, arguments);
    if (!program || !program->launchOk) {
      if (error) *error = LaunchError::notAccessible();
      return false;
    }
    if (program->onLaunch) program->onLaunch();
    output_ = program->output;
    status_ = program->status;
    return true;
  }
  std::string readChunk() override {
    std::string chunk;
    chunk.swap(output_);
    return chunk;
  }
  int waitUntilExit() override { return status_; }
  bool isRunning() override { return false; }
  int pid() const override { return 0; }
  void kill(int) override {}

 private:
  ProgramTable& table_;
  std::string output_;
  int status_ = -1;
};

}  // namespace

void ProgramTable::set(const std::string& path, ScriptedProgram program) {
  MutexLock lock(mutex_);
  programs_[path] = std::move(program);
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

std::optional<ScriptedProgram> ProgramTable::launch(const std::string& path,
                                                    const std::vector<std::string>& arguments) {
  MutexLock lock(mutex_);
  std::vector<std::string> launch{path};
  launch.insert(launch.end(), arguments.begin(), arguments.end());
  launches_.push_back(std::move(launch));
  auto it = programs_.find(path);
  if (it == programs_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> onlyLines(const std::vector<std::string>& lines, const std::vector<std::string>& known) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    if (std::find(known.begin(), known.end(), line) != known.end()) kept.push_back(line);
  }
  return kept;
}

}  // namespace pembrix::test
