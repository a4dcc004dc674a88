// SPDX-License-Identifier: GPL-2.0-or-later
// Shared pieces of the update tests: programs routed by path (scripted or real), a scripted
// freshclam that can be held while it runs, and a controller that has launched.
#pragma once

#include "controller/PembrixVaktor.h"
#include "platform/Process.h"
#include "platform/Threads.h"
#include "tests/support/FakeRooms.h"
#include "tests/support/TestPlatform.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pembrix::test {

// Which child a launch of a path gets. Paths without a route cannot be launched. Any thread.
class ProgramRouter {
 public:
  using Maker = std::function<std::unique_ptr<ChildProcess>()>;
  void route(const std::string& path, Maker maker);
  void clear();
  // Every launch in order: the path, then its arguments.
  std::vector<std::vector<std::string>> launches() const;
  int launchesOf(const std::string& path) const;
  void installInto(FakeProcessLauncher& launcher);

  // Used by the routed children.
  std::unique_ptr<ChildProcess> childFor(const std::string& path, const std::vector<std::string>& arguments);

 private:
  mutable Mutex mutex_;
  std::map<std::string, Maker> routes_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::vector<std::string>> launches_ PEMBRIX_GUARDED_BY(mutex_);
};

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

// A freshclam that prints `chunks` one per read and exits with `status`; with a gate, its first
// read waits until the gate opens. `throwOnRead` makes the first read fail as a broken pipe would.
struct ScriptedFreshclam {
  std::vector<std::string> chunks;
  int status = 0;
  bool launchOk = true;
  Gate* gate = nullptr;
  bool throwOnRead = false;
  std::unique_ptr<ChildProcess> make() const;
};

// A controller over the fakes that has run applicationDidFinishLaunching: its texts are loaded
// and its threads started. Made once per test program and never destroyed, since the dispatcher
// thread it started runs for ever (parked in its first sleep). The user-interface thread is the
// test's: posted work waits for runPending.
struct LaunchedController {
  static LaunchedController& instance();

  TestPlatform tp;
  FakeStatusMenu menu;
  FakeRoomFactory rooms;
  ProgramRouter programs;
  std::unique_ptr<PembrixVaktor> controller;

 private:
  LaunchedController();
};

// The texts the launched controller loaded for the three outcomes.
inline constexpr const char* kUpdatedText = "Definitions updated (test text)";
inline constexpr const char* kUpToDateText = "Definitions already up to date (test text)";
inline constexpr const char* kUpdateErrorText = "Definitions not updated (test text)";

}  // namespace pembrix::test
