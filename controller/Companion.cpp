// The companion preferences application and the scripted restart.
#include "controller/PembrixVaktor.h"

#include "platform/Application.h"
#include "platform/Workspace.h"
#include "statusmenu/StatusMenu.h"

namespace pembrix {

namespace {
constexpr const char* kCompanionDesktopId = "org.pembrix.Pembrix";
}

void PembrixVaktor::openApp() { platform_.workspace.launchApplication(kCompanionDesktopId); }

void PembrixVaktor::openAppFromError() {
  openApp();
  quit();
}

void PembrixVaktor::openPrefs(bool senderIsOpenPrefsButton) {
  // Stand-in until the companion is built: it cannot be asked to open its preferences.
  if (!platform_.workspace.launchApplication(kCompanionDesktopId)) platform_.app.beep();
  if (senderIsOpenPrefsButton) quit();
}

std::string PembrixVaktor::restartWatchingViaAS() {
  mainMenu_.canRestartFromAS();
  return "Restart Requested";
}

}  // namespace pembrix
