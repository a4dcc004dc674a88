// SPDX-License-Identifier: GPL-2.0-or-later
// The controller over fakes of its rooms and of the platform, as the controller's tests make it.
#pragma once

#include "controller/PembrixVaktor.h"
#include "tests/support/FakeRooms.h"
#include "tests/support/SocketServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pembrix::test {

// A controller over the fakes of its rooms and the given platform.
struct ControllerOverFakes {
  explicit ControllerOverFakes(Platform& platform) : controller(platform, rooms, menu) {}
  FakeRoomFactory rooms;
  FakeStatusMenu menu;
  PembrixVaktor controller;
};

// A controller over the fakes whose engine runs: a ClamAV folder in the test's folder, its
// clamd.conf naming a socket that answers PING, and its clamd in the process list as the user's
// own. Every other program launched prints nothing and exits 0. The home, the working and the
// log folders are the test's; the preferences name the ClamAV folder and nothing else.
class ControllerFixture : public ::testing::Test {
 protected:
  ControllerFixture();

  ScopedEnvironment env;
  TempDir temp;
  std::string clamav, socket;
  std::unique_ptr<PongServer> pong;
  TestPlatform tp;
  FakeStatusMenu menu;
  FakeRoomFactory rooms;
  std::unique_ptr<PembrixVaktor> controller;
};

}  // namespace pembrix::test
