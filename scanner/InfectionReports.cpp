/*
 * Turns one scan finding into a notification, with a dialog as well when the user has something to
 * decide or open. Dialogs are built in closures posted to the user-interface thread, which may run
 * after the reporting call has returned: they own copies of their strings, but hold Platform by
 * reference, so it must outlive them. Notifications go out on the calling thread without knowing
 * whether the dialog appeared.
 */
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
void reportFound(ScanHost& host, const std::string& rawLine, const std::string& displayLine) {
  Platform& platform = host.platform();
  // Shared ownership carries the remover from this call through the posted closure into the button
  // handler. It gets the raw line because escaped text no longer names the file: safeText turns a
  // stray byte 0xE9 into the four characters "\xe9".
  auto remover = std::make_shared<FileRemover>(platform.workspace, platform.app, platform.dialogs, rawLine);
  // Posted, not waited for: a burst of infections must not hold the scan log's lines back while
  // the user-interface thread loads one dialog after another. The notification is the worker's
  // own call, so that a slow notification server never stalls the user-interface thread.
  platform.ui.post([&platform, remover, displayLine] {
    int id = platform.dialogs.showDialog("WarningDialog", displayLine,
                                         [remover](const std::string& button, bool optionHeld, int dialogId) {
                                           remover->moveToTrash(button, optionHeld, dialogId);
                                         });
    if (id < 0) platform.log.log("Error loading Nib for document!");
  });
  host.displayGrowlDialogWithTitleAndDescription(1, displayLine);
}

void reportQuarantined(ScanHost& host, const std::string& displayLine,
                       const std::string& quarantineLocation) {
  Platform& platform = host.platform();
  // The folder is copied along, so the button opens the one this file went to even if the worker
  // has since taken other settings.
  platform.ui.post([&platform, quarantineLocation] {
    int id = platform.dialogs.showDialog(
        "QuarantinedDialog", "",
        [&platform, quarantineLocation](const std::string& button, bool, int dialogId) {
          if (button == "openQuarantineFolderButton") openQuarantineFolder(platform, dialogId, quarantineLocation);
          else platform.dialogs.closeDialog(dialogId);
        });
    if (id < 0) platform.log.log("Error loading Nib for document!");
  });
  host.displayGrowlDialogWithTitleAndDescription(2, displayLine);
}

void reportTrashed(ScanHost& host, const std::string& displayPath) {
  host.displayGrowlDialogWithTitleAndDescription(3, displayPath);
}

void reportNotScannedWhole(ScanHost& host, const std::string& displayPath, const std::string& limit) {
  // For "/a/b.zip" and the limit "MaxFileSize" the text reads "/a/b.zip: over the engine's
  // MaxFileSize".
  host.displayGrowlDialogWithTitleAndDescription(kNotScannedWholeKind, displayPath + ": over the engine's " + limit);
}

void openQuarantineFolder(Platform& platform, int dialogId, const std::string& quarantineLocation) {
  platform.dialogs.hideDialog(dialogId);
  platform.workspace.openPath(quarantineLocation);
}

}  // namespace pembrix
