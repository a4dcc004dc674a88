// SPDX-License-Identifier: GPL-2.0-or-later
// The environment of the Qt tests of the companion: a temporary home with its XDG folders, a
// private session bus, and a desktop file org.pembrix.Pembrix.desktop that starts the built
// pembrix-prefs through a wrapper (which a test can make fail, so that the companion never comes
// up). Set up by main before the QApplication exists; GIO and Qt read it once.
#pragma once

#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"

#include <string>

namespace pembrix::test {

struct CompanionEnvironment {
  CompanionEnvironment();
  TempDir temp;
  SessionBus bus{false};
  std::string companionLog;    // what companions started through the desktop file print
  std::string stayDownMarker;  // while this file exists, the desktop file's program exits at once
};

CompanionEnvironment& companionEnvironment();

// Polls `condition` while the Qt event loop runs, until it holds or `seconds` have passed.
bool waitWithEvents(const std::function<bool()>& condition, double seconds = 20.0);

// The PID of the owner of `name` on the test bus, or 0.
int ownerPid(const std::string& name);
bool nameHasOwner(const std::string& name);
// Ends the owner of `name` by its PID and waits until the name is free.
void stopOwnerOf(const std::string& name);

}  // namespace pembrix::test
