// SPDX-License-Identifier: GPL-2.0-or-later
// The private session bus of the integration tests: dbus-daemon --fork prints its address and
// PID from the forked daemon, possibly after the starting process has ended.
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pembrix::test {
namespace {

// A dbus-daemon of the test's own making first on PATH.
void installDaemon(TempDir& temp, ScopedEnvironment& env, const std::string& script) {
  std::string path = temp.write("bin/dbus-daemon", "#!/bin/sh\n" + script);
  chmod(path.c_str(), 0755);
  const char* inherited = getenv("PATH");
  env.set("PATH", temp.path() + "/bin:" + std::string(inherited ? inherited : ""));
}

TEST(SessionBusFixture, WaitsForThePidLineThatComesAfterTheStarterEnded) {
  TempDir temp;
  ScopedEnvironment env;
  // The "daemon" prints its PID a moment after the starter has gone, then stays until stopped.
  installDaemon(temp, env,
                "echo unix:path=" + temp.path() +
                    "/bus\n"
                    "sh -c 'sleep 0.5; echo $$; exec sleep 60' &\n"
                    "exit 0\n");
  SessionBus bus(false);
  EXPECT_EQ(bus.address(), "unix:path=" + temp.path() + "/bus");
}

TEST(SessionBusFixture, SaysWhatTheDaemonPrintedWhenItCannotBeRead) {
  TempDir temp;
  ScopedEnvironment env;
  installDaemon(temp, env, "echo Failed to start message bus: no memory\necho try again\nexit 1\n");
  try {
    SessionBus bus(false);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("exit status 1"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Failed to start message bus: no memory\ntry again\n"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace pembrix::test
