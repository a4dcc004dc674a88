// SPDX-License-Identifier: GPL-2.0-or-later
// pembrix-prefs: the companion application that edits the preferences PembrixVaktor reads.
#include "tools/pembrix-prefs/CompanionBus.h"
#include "tools/pembrix-prefs/CompanionSettings.h"
#include "tools/pembrix-prefs/PrefsWindow.h"

#include "platform/Preferences.h"

#include <QApplication>

#include <memory>

int main(int argc, char** argv) {
  using namespace pembrix::prefs;
  QApplication app(argc, argv);
  QApplication::setApplicationName("PembrixVaktor Preferences");
  QApplication::setDesktopFileName(pembrix::kCompanionDomain);

  std::unique_ptr<CompanionBus> bus;
  PrefsWindow window(companionDocumentPath(), [&bus] {
    if (bus) bus->askAgentToRestart();
  });
  bus = std::make_unique<CompanionBus>([&window] { window.openPrefs(); });
  switch (bus->start()) {
    case CompanionBus::Start::forwarded: return 0;
    case CompanionBus::Start::failed: return 1;
    case CompanionBus::Start::owner:
    case CompanionBus::Start::noBus: break;
  }
  window.openPrefs();
  return QApplication::exec();
}
