// SPDX-License-Identifier: GPL-2.0-or-later
// The companion preferences application and the scripted restart.
#include "controller/PembrixVaktor.h"

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DesktopBus.h"
#include "platform/Log.h"
#include "platform/Panels.h"
#include "platform/Preferences.h"
#include "platform/Scripting.h"
#include "platform/Strings.h"
#include "platform/UiThread.h"
#include "platform/Workspace.h"
#include "statusmenu/StatusMenu.h"
#include "watcher/Watcher.h"

#include <chrono>
#include <exception>

namespace pembrix {

namespace {
// The companion's desktop-file id, which is also its bus name and its preference domain.
constexpr const char* kCompanionId = kCompanionDomain;
}  // namespace

void PembrixVaktor::setUpCompanionAndScripting() {
  platform_.scripting.onShowStatus([this] { showStatus(); });
  platform_.scripting.onScanPaths(
      [this](std::vector<std::string> paths, std::shared_ptr<ScanRequestObserver> observer) {
        return scanPaths(std::move(paths), std::move(observer));
      });
  platform_.scripting.onQuarantine(quarantineHandlers());
  platform_.scripting.publish([this] { return restartWatchingViaAS(); });
  platform_.panels.onButton("noEngineWindow", "openAppFromErrorButton", [this] { openAppFromError(); });
  platform_.panels.onButton("noEngineWindow", "openPrefsButton", [this] { openPrefs(true); });
}

void PembrixVaktor::openApp() { platform_.workspace.launchApplication(kCompanionId); }

// The launch has to come first, because quit does not return.
void PembrixVaktor::openAppFromError() {
  openApp();
  quit();
}

bool PembrixVaktor::openPrefs(bool senderIsOpenPrefsButton, const std::string& page) {
  Workspace& workspace = platform_.workspace;
  if (!workspace.launchApplication(kCompanionId)) {
    platform_.app.beep();
    if (senderIsOpenPrefsButton) quit();
    return false;
  }
  if (workspace.isApplicationActive(kCompanionId)) {
    companionCameUp(true, senderIsOpenPrefsButton, page);
    return true;
  }
  // The companion takes a moment to own its name; the menu and the panels stay usable meanwhile.
  try {
    startDetachedThread("openPrefs", [this, senderIsOpenPrefsButton, page] {
      bool running = false;
      for (int waited = 0; waited < kCompanionWaitSeconds && !running; ++waited) {
        platform_.sleeper.sleepFor(std::chrono::seconds(1));
        running = platform_.workspace.isApplicationActive(kCompanionId);
      }
      platform_.ui.post(
          [this, running, senderIsOpenPrefsButton, page] { companionCameUp(running, senderIsOpenPrefsButton, page); });
    });
  } catch (const std::exception& e) {
    platform_.log.log(std::string("Cannot wait for the companion: ") + e.what());
    companionCameUp(false, senderIsOpenPrefsButton, page);
  }
  return true;
}

void PembrixVaktor::companionCameUp(bool running, bool senderIsOpenPrefsButton, const std::string& page) {
  if (running) {
    platform_.bus.postSignal("PembrixShouldOpenPrefs", page);
  } else {
    platform_.app.beep();
    platform_.log.log(std::string("The companion ") + kCompanionId + " did not come up within " +
                      std::to_string(kCompanionWaitSeconds) + " seconds; its preferences were not opened");
  }
  if (senderIsOpenPrefsButton) quit();
}

void PembrixVaktor::showStatus() {
  std::string state;
  if (gfsLogger_->isWatching()) {
    state = "watching " + std::to_string(watchedFolderList_.size()) +
            (watchedFolderList_.size() == 1 ? " folder" : " folders");
  } else {
    state = "not watching";
  }
  platform_.log.log("Another start of PembrixVaktor asked this one to show itself (" + state + ")");
  displayGrowlDialogWithTitleAndDescription(
      kStatusKind, platform_.strings.text("ALREADY_RUNNING", "PembrixVaktor is already running") + ": " + state + ".");
}

std::string PembrixVaktor::restartWatchingViaAS() {
  if (mainMenu_.canRestartFromAS()) return "Restart Requested";
  // The restart item is disabled: say why, in the order the menu's states take precedence.
  std::string why;
  if (definitionsUpdateRunning()) {
    why = "the virus definitions are being updated";
  } else if (scannerCount() > 0) {
    why = "a scan is running";
  } else if (!gfsLogger_->isWatching() || watchedFolderList_.empty()) {
    why = "no folder is being watched";
  } else {
    why = "watching is still starting";
  }
  platform_.log.log("restartWatchingViaAS: not restarted, " + why);
  return "Not restarted: " + why;
}

}  // namespace pembrix
