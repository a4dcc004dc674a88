// SPDX-License-Identifier: GPL-2.0-or-later
#include "scanner/FileRemover.h"

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Files.h"
#include "platform/Workspace.h"
#include "scanner/DetectionMover.h"
#include "text/SafeText.h"

namespace pembrix {

int FileRemover::getLastColon(const std::string& text) { return pembrix::getLastColon(text); }

void FileRemover::moveToTrash(const std::string& sender, bool optionHeld, int dialogId) {
  int colon = getLastColon(theMessage_);
  if (sender == "deleteButton") {
    // Without a colon the message names no file; nothing is moved and the user may still
    // leave the file with the other button.
    if (colon < 0) {
      app_.beep();
      return;
    }
    std::string path = theMessage_.substr(0, static_cast<size_t>(colon));
    MovedFile moved = moveIntoUsersTrash(taken_);
    if (!moved.moved) {
      app_.beep();
      // A file that could not be moved is still there: its dialog stays with it, and says why.
      if (fileExists(path)) {
        dialogs_.updateList(
            dialogId, safeText(theMessage_) + "\n" + safeText(path) + ": not moved: " + safeText(moved.error), {}, {});
        return;
      }
    }
  } else if (optionHeld && colon >= 0) {
    workspace_.revealPath(theMessage_.substr(0, static_cast<size_t>(colon)));
  }
  dialogs_.closeDialog(dialogId);
}

}  // namespace pembrix
