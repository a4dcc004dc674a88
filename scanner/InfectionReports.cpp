#include "scanner/InfectionReports.h"

#include "platform/Dialogs.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/UiThread.h"
#include "platform/Workspace.h"
#include "scanner/FileRemover.h"
#include "scanner/ScanHost.h"

#include <memory>

namespace pembrix {
namespace {

// Loads and shows a dialog on the user-interface thread and waits for its id, so that the
// worker knows whether it loaded. The worker holds no lock here.
int showDialogFromWorker(Platform& platform, const std::string& name, const std::string& message,
                         Dialogs::ButtonHandler onButton) {
  int id = -1;
  Dialogs& dialogs = platform.dialogs;
  platform.ui.postAndWait([&] { id = dialogs.showDialog(name, message, std::move(onButton)); });
  return id;
}

}  // namespace

void reportFound(ScanHost& host, const std::string& rawLine, const std::string& displayLine) {
  Platform& platform = host.platform();
  auto remover = std::make_shared<FileRemover>(platform.workspace, platform.app, platform.dialogs, rawLine);
  int id = showDialogFromWorker(platform, "WarningDialog", displayLine,
                                [remover](const std::string& button, bool optionHeld, int dialogId) {
                                  remover->moveToTrash(button, optionHeld, dialogId);
                                });
  if (id < 0) {
    platform.log.log("Error loading Nib for document!");
    return;
  }
  host.displayGrowlDialogWithTitleAndDescription(1, displayLine);
}

void reportQuarantined(ScanHost& host, const std::string& displayLine,
                       const std::string& quarantineLocation) {
  Platform& platform = host.platform();
  int id = showDialogFromWorker(
      platform, "QuarantinedDialog", "",
      [&platform, quarantineLocation](const std::string& button, bool, int dialogId) {
        if (button == "openQuarantineFolderButton") openQuarantineFolder(platform, dialogId, quarantineLocation);
        else platform.dialogs.closeDialog(dialogId);
      });
  if (id < 0) platform.log.log("Error loading Nib for document!");
  host.displayGrowlDialogWithTitleAndDescription(2, displayLine);
}

void reportTrashed(ScanHost& host, const std::string& displayPath) {
  host.displayGrowlDialogWithTitleAndDescription(3, displayPath);
}

void openQuarantineFolder(Platform& platform, int dialogId, const std::string& quarantineLocation) {
  platform.dialogs.hideDialog(dialogId);
  platform.workspace.openPath(quarantineLocation);
}

}  // namespace pembrix
