// The infected-file dialogs ("WarningDialog", "QuarantinedDialog"), loaded from interface files.
#pragma once

#include <functional>
#include <string>

namespace pembrix {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // User-interface thread. Loads `dialogName`.ui, puts `message` into its field "message", shows
  // it floating and in front, and answers its id. `onButton` runs on the user-interface thread
  // with the pressed button's objectName, whether Option (Alt) was held, and the dialog's id.
  using ButtonHandler = std::function<void(const std::string& button, bool optionHeld, int id)>;
  virtual int showDialog(const std::string& dialogName, const std::string& message,
                         ButtonHandler onButton) = 0;
  virtual void hideDialog(int id) = 0;
};

}  // namespace pembrix
