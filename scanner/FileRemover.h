// SPDX-License-Identifier: GPL-2.0-or-later
// The object behind the two buttons of one "WarningDialog": moves the infected file to the
// Trash, or leaves it (and shows it in the file manager while Option/Alt is held). Lives on the
// user-interface thread as long as its dialog.
#pragma once

#include <string>

namespace pembrix {

class Application;
class Dialogs;
class Workspace;

class FileRemover {
 public:
  // `theMessage`: the infection line, "PATH: SIGNATURE FOUND", as the client's bytes.
  FileRemover(Workspace& workspace, Application& app, Dialogs& dialogs, std::string theMessage)
      : workspace_(workspace), app_(app), dialogs_(dialogs), theMessage_(std::move(theMessage)) {}

  // Both buttons. "deleteButton" moves the file to the Trash (a beep when that fails; the dialog
  // stays while the file is still there, or when the message names no file); the other button
  // leaves the file.
  // The dialog is closed afterwards, which disposes of this object.
  void moveToTrash(const std::string& sender, bool optionHeld, int dialogId);

  static int getLastColon(const std::string& text);

 private:
  Workspace& workspace_;
  Application& app_;
  Dialogs& dialogs_;
  const std::string theMessage_;
};

}  // namespace pembrix
