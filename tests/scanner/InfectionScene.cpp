// SPDX-License-Identifier: GPL-2.0-or-later
// One infected file as the user meets it, for scripts/screenshots.sh: the report-only window
// and its notification, through the agent's own InfectionReports, dialogs and notification
// service (with the agent's icon), on whatever X server and notification server run:
//   scanner_scene PATH SIGNATURE
// Prints "READY" once the server has taken the notification and the window is on show, and
// stays until it is ended by a signal.
#include "platform/Notifications.h"
#include "platform/linux/LinuxServices.h"
#include "scanner/InfectionReports.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/TestPlatform.h"

#include "platform/linux/StringCatalogFile.h"

#include <QApplication>
#include <QWidget>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <iostream>

using namespace pembrix;
using namespace pembrix::test;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 3) {
    std::cerr << "usage: scanner_scene PATH SIGNATURE\n";
    return 2;
  }
  const std::string resources = sourceDir() + "/resources";
  TestPlatform fakes;
  StringCatalogFile strings(resources + "/strings/en.po");
  std::string icon =
      QUrl::fromLocalFile(QString::fromStdString(resources + "/images/dock_watching.svg")).toString().toStdString();
  auto notifications = makeNotificationService(fakes.log, icon);
  auto dialogs = makeDialogs(fakes.log, resources + "/ui");
  auto workspace = makeWorkspace(fakes.log);
  Platform platform{fakes.log,        fakes.sleeper, fakes.processes, fakes.ui,          fakes.panels,    fakes.bus,
                    fakes.app,        strings,       fakes.prefs,     *notifications,    *workspace,      fakes.mounts,
                    fakes.authorizer, *dialogs,      fakes.scripting, fakes.processList, fakes.firstStart};
  std::atomic<bool> posted{false};
  const std::string title = strings.text("FOUND", "Virus found");
  InfectionReports reports(platform,
                           [&](int, const std::string& body, const std::string&, NotificationButtons buttons) {
                             Notification notification;
                             notification.title = title;
                             notification.description = body;
                             NotificationKindInfo info = notificationKindInfo(kFoundKind);
                             notification.name = info.name;
                             notification.category = info.category;
                             notification.actions = std::move(buttons.actions);
                             notification.onAction = std::move(buttons.onAction);
                             bool sent = notifications->post(notification);
                             posted = sent;
                             return sent;
                           });
  std::string line = std::string(argv[1]) + ": " + argv[2] + " FOUND";
  if (!notifications->isRunning()) {
    std::cerr << "scanner_scene: no notification server\n";
    return 1;
  }
  reports.found(line, line, MoveSource{});
  // Below the notification, which the server puts at the top right.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "WarningDialog") widget->move(16, 200);
  }
  // The server draws its bubble and the window paints before the picture is taken.
  QTimer::singleShot(1500, [&] {
    std::printf("READY%s\n", posted ? "" : " (not posted)");
    std::fflush(stdout);
  });
  return app.exec();
}
