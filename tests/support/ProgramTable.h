// SPDX-License-Identifier: GPL-2.0-or-later
// Programs a test scripts by path, in place of the processes the code under test launches: a
// scripted program prints its chunks and exits with its status, or a path is routed to any
// child (a real process too). The table records every launch in order.
#pragma once

#include "platform/Process.h"
#include "platform/Threads.h"
#include "tests/support/TestPlatform.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pembrix::test {

// Opens once; every waiter then goes on. Any thread.
class Gate {
 public:
  void open();
  bool isWaitedOn() const;
  void wait();

 private:
  mutable Mutex mutex_;
  CondVar changed_{mutex_};
  bool open_ PEMBRIX_GUARDED_BY(mutex_) = false;
  int waiting_ PEMBRIX_GUARDED_BY(mutex_) = 0;
};

// What a scripted program does when it is launched: prints `chunks`, one per read, and exits
// with `status`. `launchOk` false fails the launch; `onLaunch` runs on the launching thread; with
// a gate, the first read waits until it opens; `throwOnRead` makes the first read fail as a
// broken pipe would.
struct ScriptedProgram {
  std::vector<std::string> chunks = {};
  int status = 0;
  bool launchOk = true;
  std::function<void()> onLaunch = {};
  Gate* gate = nullptr;
  bool throwOnRead = false;
};

class ScriptedChild final : public ChildProcess {
 public:
  explicit ScriptedChild(ScriptedProgram program) : program_(std::move(program)) {}
  // Prints `output` at once and exits with `status`.
  ScriptedChild(std::string output, int status, bool launchOk = true)
      : ScriptedChild(ScriptedProgram{{std::move(output)}, status, launchOk}) {}
  bool launch(const std::string& path, const std::vector<std::string>& arguments, ChildOutput output,
              LaunchError* error) override;
  std::string readChunk() override;
  int waitUntilExit() override { return program_.status; }
  bool isRunning() override { return false; }
  int pid() const override { return 0; }
  void kill(int) override {}

 private:
  ScriptedProgram program_;
  size_t next_ = 0;
};

// Which child a launch of a path gets. Paths not in the table cannot be launched. Any thread.
class ProgramTable {
 public:
  using Maker = std::function<std::unique_ptr<ChildProcess>()>;
  void set(const std::string& path, ScriptedProgram program);
  void route(const std::string& path, Maker maker);
  // Forgets the programs and the launches.
  void clear();
  // Every launch in order: the path, then its arguments.
  std::vector<std::vector<std::string>> launches() const;
  int launchesOf(const std::string& path) const;
  // From now on, every child the launcher creates is looked up here when it is launched.
  void installInto(FakeProcessLauncher& launcher);

  // Used by the children: records the launch and makes its child (none for an unknown path).
  std::unique_ptr<ChildProcess> childFor(const std::string& path, const std::vector<std::string>& arguments);

 private:
  mutable Mutex mutex_;
  std::map<std::string, Maker> routes_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::vector<std::string>> launches_ PEMBRIX_GUARDED_BY(mutex_);
};

}  // namespace pembrix::test
