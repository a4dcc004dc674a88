// SPDX-License-Identifier: GPL-2.0-or-later
// The status item under a StatusNotifierItem host, as xfce4-panel is one: Qt exports the status
// menu over D-Bus and the host draws it, opening it with AboutToShow and an "opened" event and
// (there) never saying it closed. A private X server, session bus and host of the test's own.
#include "platform/linux/QtStatusItem.h"
#include "tests/support/TestPlatform.h"
#include "tests/support/TestProcess.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#ifndef PEMBRIX_TEST_DESKTOP_SERVER
#error "PEMBRIX_TEST_DESKTOP_SERVER must name the test desktop server"
#endif

namespace pembrix::test {

// Started by main before the application, so that Qt finds the host when it makes the tray icon.
TestProcess* sniHost = nullptr;

namespace {

bool pumpUntil(const std::function<bool()>& done, double seconds = 30.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Asks the host to act on the item's menu; its answer comes back while this thread pumps.
void host(const char* method) {
  QDBusMessage call =
      QDBusMessage::createMethodCall("org.pembrix.TestDesktop", "/TestControl", "org.pembrix.TestControl", method);
  QDBusConnection::sessionBus().send(call);
}

TEST(StatusItemUnderAnSniHost, TheIconFollowsTheStateAfterTheHostOpenedTheMenuAndNeverSaidItClosed) {
  FakeLog log;
  QtStatusItem status(log, PEMBRIX_SOURCE_DIR "/resources/images");
  status.setAlternateImage("alt");
  status.showImage("watching");
  status.setTrayVisible(true);
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "Qt found no StatusNotifierItem host";
  ASSERT_TRUE(pumpUntil([] { return sniHost->output().find("RegisterStatusNotifierItem") != std::string::npos; }))
      << sniHost->output();

  // Opened by the host: the menu's image while it is open.
  host("OpenMenu");
  ASSERT_TRUE(pumpUntil([&] { return status.displayedImage() == "alt"; })) << sniHost->output();
  // Closed without a word, as under xfce4-panel: the next state is shown, and every one after.
  status.showImage("scanning1");
  EXPECT_EQ(status.displayedImage(), "scanning1");
  status.showImage("scanning2");
  EXPECT_EQ(status.displayedImage(), "scanning2");
  status.showImage("watching");
  EXPECT_EQ(status.displayedImage(), "watching");

  // A host that says the menu closed: the state's image at once.
  host("OpenMenu");
  ASSERT_TRUE(pumpUntil([&] { return status.displayedImage() == "alt"; }));
  host("CloseMenu");
  ASSERT_TRUE(pumpUntil([&] { return status.displayedImage() == "watching"; })) << sniHost->output();
}

}  // namespace
}  // namespace pembrix::test

// A private X server (Qt's D-Bus tray needs a real platform, not offscreen), a session bus and
// the host, all stopped by PID at the end.
namespace {

// The display number Xvfb printed on its own line (its warnings share the pipe); empty until then.
std::string displayNumber(const std::string& output) {
  size_t start = 0;
  for (size_t end = output.find('\n'); end != std::string::npos; start = end + 1, end = output.find('\n', start)) {
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using pembrix::test::TestProcess;
  // Listing the tests needs no desktop.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--gtest_list_tests") {
      ::testing::InitGoogleTest(&argc, argv);
      return RUN_ALL_TESTS();
    }
  }
  auto xvfb = std::make_unique<TestProcess>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((number = displayNumber(xvfb->output())).empty() && std::chrono::steady_clock::now() < deadline) {
    const std::string& output = xvfb->output();
    xvfb->waitForLines(static_cast<size_t>(std::count(output.begin(), output.end(), '\n')) + 1, 0.1);
  }
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb->output().c_str());
    return 1;
  }
  std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_CURRENT_DESKTOP");
  setenv("NO_AT_BRIDGE", "1", 1);
  auto bus = std::make_unique<pembrix::test::SessionBus>(false);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  auto sni = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_TEST_DESKTOP_SERVER, "--sni-host"});
  if (!sni->waitForOutput("ready\n", 30)) {
    std::fprintf(stderr, "the host did not start: %s\n", sni->output().c_str());
    return 1;
  }
  pembrix::test::sniHost = sni.get();
  int status = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
  }
  return status;
}
