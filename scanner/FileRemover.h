// SPDX-License-Identifier: GPL-2.0-or-later
// The object behind the two buttons of one "WarningDialog": moves the infected file to the
// Trash, or leaves it (and shows it in the file manager while Option/Alt is held). Lives on the
// user-interface thread as long as its dialog.
#pragma once

#include "platform/Files.h"

#include <string>

namespace pembrix {

class Application;
class Dialogs;
class Workspace;

class FileRemover {
 public:
  // `theMessage`: the infection line, "PATH: SIGNATURE FOUND", as the client's bytes; `taken`:
  // what the worker recorded of the file when it took it.
  FileRemover(Workspace& workspace, Application& app, Dialogs& dialogs, std::string theMessage, MoveSource taken)
      : workspace_(workspace),
        app_(app),
        dialogs_(dialogs),
        theMessage_(std::move(theMessage)),
        taken_(std::move(taken)) {}

  // Both buttons. "deleteButton" moves the file to the Trash while it is still the file taken
  // (a beep when that fails; the dialog stays, telling why, while the file is still there, or
  // when the message names no file); the other button leaves the file.
  // The dialog is closed afterwards, which disposes of this object.
  void moveToTrash(const std::string& sender, bool optionHeld, int dialogId);

  static int getLastColon(const std::string& text);

 private:
  Workspace& workspace_;
  Application& app_;
  Dialogs& dialogs_;
  const std::string theMessage_;
  const MoveSource taken_;
};

}  // namespace pembrix
