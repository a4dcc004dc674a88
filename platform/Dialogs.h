// SPDX-License-Identifier: GPL-2.0-or-later
// The infected-file dialogs ("WarningDialog", "QuarantinedDialog"), loaded by name from their
// interface files. User-interface thread only; worker threads post their requests.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pembrix {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // `onButton` gets the pressed button's objectName, whether Option (Alt) was held at the
  // press, and the dialog's id. It decides whether the dialog closes.
  using ButtonHandler = std::function<void(const std::string& button, bool optionHeld, int id)>;
  // Loads `dialogName`.ui, puts `message` (plain text) into its field "message" unless it is
  // empty, shows it floating and in front, and answers its id; -1 when it cannot be loaded.
  // Every call makes a dialog of its own.
  virtual int showDialog(const std::string& dialogName, const std::string& message, ButtonHandler onButton) = 0;
  // Takes the dialog off the screen; it stays until closed.
  virtual void hideDialog(int id) = 0;
  // Brings an open dialog (hidden or not) to the screen, in front.
  virtual void raiseDialog(int id) = 0;
  // Closes and destroys the dialog, and its handler once that has returned.
  virtual void closeDialog(int id) = 0;

  // A window that lists files in its list "fileList", with `message` in its field "message".
  // `onButton` gets the pressed button's objectName, whether Option (Alt) was held, the window's
  // id and the rows selected at the press (indices, ascending; empty when none is).
  using ListHandler =
      std::function<void(const std::string& button, bool optionHeld, int id, const std::vector<int>& selected)>;
  // Loads `dialogName`.ui, shows it floating and in front, and answers its id; -1 when it
  // cannot be loaded.
  virtual int showList(const std::string& dialogName, const std::string& message, const std::vector<std::string>& rows,
                       ListHandler onButton) = 0;
  // Removes the rows at `removed` (indices before the change), then appends `appended`, and
  // shows `message`.
  virtual void updateList(int id, const std::string& message, const std::vector<int>& removed,
                          const std::vector<std::string>& appended) = 0;
  // Still on the screen or hidden, not closed.
  virtual bool isOpen(int id) = 0;
};

}  // namespace pembrix
