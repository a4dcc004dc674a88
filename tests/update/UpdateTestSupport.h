// SPDX-License-Identifier: GPL-2.0-or-later
// Shared pieces of the update tests: a controller that has launched, its programs in a table.
#pragma once

#include "controller/PembrixVaktor.h"
#include "platform/Process.h"
#include "platform/Threads.h"
#include "tests/support/FakeRooms.h"
#include "tests/support/ProgramTable.h"
#include "tests/support/TestPlatform.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pembrix::test {

// A controller over the fakes that has run applicationDidFinishLaunching: its texts are loaded
// and its threads started. Made once per test program and never destroyed, since the dispatcher
// thread it started runs for ever (parked in its first sleep). The user-interface thread is the
// test's: posted work waits for runPending.
struct LaunchedController {
  static LaunchedController& instance();

  TestPlatform tp;
  FakeStatusMenu menu;
  FakeRoomFactory rooms;
  ProgramTable programs;
  std::unique_ptr<PembrixVaktor> controller;

 private:
  LaunchedController();
};

// The texts the launched controller loaded for the three outcomes.
inline constexpr const char* kUpdatedText = "Definitions updated (test text)";
inline constexpr const char* kUpToDateText = "Definitions already up to date (test text)";
inline constexpr const char* kUpdateErrorText = "Definitions not updated (test text)";

}  // namespace pembrix::test
