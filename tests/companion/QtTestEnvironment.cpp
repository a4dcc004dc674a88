// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/companion/QtTestEnvironment.h"

#include "platform/Files.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

namespace pembrix::test {
namespace {
CompanionEnvironment* environment = nullptr;
}

CompanionEnvironment::CompanionEnvironment() {
  const std::string& home = temp.path();
  companionLog = home + "/companion.log";
  stayDownMarker = home + "/companion-stays-down";
  std::string wrapper = temp.write("bin/pembrix-prefs-wrapper",
                                   "#!/bin/sh\n"
                                   "[ -e '" +
                                       stayDownMarker +
                                       "' ] && exit 0\n"
                                       "exec '" PEMBRIX_PREFS "' \"$@\" >>'" +
                                       companionLog + "' 2>&1\n");
  chmod(wrapper.c_str(), 0755);
  temp.write("data/applications/org.pembrix.Pembrix.desktop",
             "[Desktop Entry]\nType=Application\nName=PembrixVaktor Preferences\nExec=" + wrapper + "\n");
  createDirectories(home + "/config", 0700);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (home + "/no-system-data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
}

CompanionEnvironment& companionEnvironment() { return *environment; }

bool waitWithEvents(const std::function<bool()>& condition, double seconds) {
  return waitFor(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
      },
      seconds);
}

int ownerPid(const std::string& name) {
  auto [status, out] = companionEnvironment().bus.run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                                       "--object-path", "/org/freedesktop/DBus", "--method",
                                                       "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
  std::smatch match;
  if (status != 0 || !std::regex_search(out, match, std::regex(R"(uint32 (\d+))"))) return 0;
  return std::stoi(match[1]);
}

bool nameHasOwner(const std::string& name) {
  auto [status, out] =
      companionEnvironment().bus.run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                      "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
  return status == 0 && out.find("true") != std::string::npos;
}

void stopOwnerOf(const std::string& name) {
  int pid = ownerPid(name);
  // Process 0 must never reach kill(), which would then signal the whole process group, the tests
  // included.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  EXPECT_TRUE(waitWithEvents([&] { return !nameHasOwner(name); })) << name << " is still owned";
}

}  // namespace pembrix::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  pembrix::test::environment = new pembrix::test::CompanionEnvironment();
  int result;
  {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  delete pembrix::test::environment;
  return result;
}
