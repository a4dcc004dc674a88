// SPDX-License-Identifier: GPL-2.0-or-later
// Shared pieces of the engine tests: a table of scripted programs by path, a controller over
// the fakes, and environment variables set for one test.
#pragma once

#include "controller/PembrixVaktor.h"
#include "platform/Process.h"
#include "platform/Threads.h"
#include "tests/support/FakeRooms.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPlatform.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pembrix::test {

// What a scripted program does when it is launched.
struct ScriptedProgram {
  ScriptedProgram(std::string output = "", int status = 0, bool launchOk = true, std::function<void()> onLaunch = {})
      : output(std::move(output)), status(status), launchOk(launchOk), onLaunch(std::move(onLaunch)) {}
  std::string output;
  int status;
  bool launchOk;
  std::function<void()> onLaunch;  // runs on the launching thread
};

// Programs by path, and every launch in order. Paths not in the table cannot be launched.
// Any thread.
class ProgramTable {
 public:
  void set(const std::string& path, ScriptedProgram program);
  std::vector<std::vector<std::string>> launches() const;  // path, then arguments
  int launchesOf(const std::string& path) const;
  void installInto(FakeProcessLauncher& launcher);

  // Used by the children.
  std::optional<ScriptedProgram> launch(const std::string& path, const std::vector<std::string>& arguments);

 private:
  mutable Mutex mutex_;
  std::map<std::string, ScriptedProgram> programs_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::vector<std::string>> launches_ PEMBRIX_GUARDED_BY(mutex_);
};

// A controller over the fakes of the platform and of its rooms.
struct ControllerOverFakes {
  explicit ControllerOverFakes(Platform& platform) : controller(platform, rooms, menu) {}
  FakeRoomFactory rooms;
  FakeStatusMenu menu;
  PembrixVaktor controller;
};

// The lines of `lines` that are also in `known`, in order.
std::vector<std::string> onlyLines(const std::vector<std::string>& lines, const std::vector<std::string>& known);

}  // namespace pembrix::test
