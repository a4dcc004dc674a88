// SPDX-License-Identifier: GPL-2.0-or-later
// Puts the real status item into one state with its menu open, for scripts/screenshots.sh:
//   statusmenu_scene STATE [--menu] [--folders] FOLDER...
// STATE is stopped, watching, scanning or updating. With --menu the status menu is opened at
// the tray icon, with --folders also its watched-folders submenu. Once everything is on show it
// prints "READY X Y W H", the screen rectangle that holds the icon and the open menus, and
// stays until it is ended by a signal.
#include "platform/linux/QtServices.h"
#include "platform/linux/QtStatusItem.h"
#include "tests/statusmenu/StatusMenuTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

using namespace pembrix;
using namespace pembrix::test;

namespace {

bool pumpUntil(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Lets the display settle (painting, the tray's embedding) for `ms` while processing events.
void settle(int ms) {
  bool done = false;
  QTimer::singleShot(ms, [&done] { done = true; });
  pumpUntil([&done] { return done; }, ms / 1000.0 + 5);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::cerr << "usage: statusmenu_scene STATE [--menu] [--folders] FOLDER...\n";
    return 2;
  }
  std::string state = argv[1];
  bool openMenu = false, openFolders = false;
  std::vector<std::string> folders;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--menu")) {
      openMenu = true;
    } else if (!std::strcmp(argv[i], "--folders")) {
      openMenu = openFolders = true;
    } else {
      folders.push_back(argv[i]);
    }
  }

  TestPlatform tp;
  SteppedSleeper sleeper;
  QtUiThread ui;
  QtStatusItem status{tp.log, PEMBRIX_SOURCE_DIR "/resources/images"};
  Platform platform{tp.log,         sleeper,      tp.processes,   ui,         tp.panels,
                    tp.bus,         tp.app,       englishTexts(), tp.prefs,   tp.notifications,
                    tp.workspace,   tp.mounts,    tp.authorizer,  tp.dialogs, tp.scripting,
                    tp.processList, tp.firstStart};
  FakeRoomFactory rooms;
  Throbber throbber(status, platform);
  PembrixVaktor controller(platform, rooms, throbber);

  // The loop stops in its pauses, so the chosen frame stays on show.
  sleeper.holdSleepsOf({Throbber::kIdlePoll, Throbber::kFirstFramePause});
  std::thread([&] {
    try {
      throbber.mainLoop(controller.menuHost());
    } catch (const LoopStopped&) {}
  }).detach();
  if (!pumpUntil([&] { return sleeper.heldLength() == Throbber::kIdlePoll; }, 10)) {
    std::cerr << "the animation loop did not start\n";
    return 1;
  }
  throbber.clearMenu();
  // As clamd's VERSION answer gives it with official definitions built three days ago.
  throbber.setDefinitionsAge("Virus definitions: 3 days old");
  if (state != "stopped") {
    throbber.setNumItemsToWatch(static_cast<int>(folders.size()));
    for (const auto& folder : folders) {
      throbber.addToMenuWithObjectToWatch(folder, folder);
      throbber.setReady();
    }
    sleeper.release();
  }
  if (state == "scanning" || state == "updating") {
    if (state == "updating") {
      throbber.startUpdate();
    } else {
      controller.modifyScannerCountBy(1);
    }
    if (!pumpUntil([&] { return sleeper.heldLength() == Throbber::kFirstFramePause; }, 10)) {
      std::cerr << "the animation did not start\n";
      return 1;
    }
  }

  if (!pumpUntil([&] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20) ||
      !pumpUntil([&] { return status.trayIcon()->geometry().isValid(); }, 20)) {
    std::cerr << "no system tray took the icon\n";
    return 1;
  }
  // A plain desktop behind the panel and the menus, instead of the bare root window.
  QWidget desktop(nullptr, Qt::FramelessWindowHint);
  desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
  desktop.setStyleSheet(QStringLiteral("background-color: #dfe3e8;"));
  desktop.show();
  desktop.lower();
  settle(1500);
  QRect shown = status.trayIcon()->geometry().adjusted(-5, -5, 5, 5);
  if (openMenu) {
    QMenu* menu = status.menu();
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    QPoint at(shown.left(), shown.bottom() + 2);
    menu->popup(at);
    pumpUntil([&] { return menu->isVisible(); }, 10);
    // Open the submenu as the keyboard does: select its item, then Right.
    if (openFolders) {
      QAction* item = status.action(Throbber::kFoldersWatchedMenuItem);
      menu->setActiveAction(item);
      QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
      QApplication::sendEvent(menu, &right);
      pumpUntil([&] { return item->menu()->isVisible(); }, 10);
    }
    settle(800);
    shown = shown.united(menu->geometry());
    if (openFolders) shown = shown.united(status.action(Throbber::kFoldersWatchedMenuItem)->menu()->geometry());
    shown = shown.adjusted(-12, -6, 12, 12).intersected(screen);
  }
  std::printf("READY %d %d %d %d\n", shown.x(), shown.y(), shown.width(), shown.height());
  std::fflush(stdout);
  return QApplication::exec();
}
