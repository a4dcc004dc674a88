// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's own windows, loaded by name from interface files ("noEngineWindow", "updateWindow").
#pragma once

#include <functional>
#include <string>

namespace pembrix {

class Panels {
 public:
  virtual ~Panels() = default;
  // Shows the panel floating, as key window and in front, even while the agent is not active.
  // User-interface thread only.
  virtual void displayDialog(const std::string& panelName) = 0;
  // Sets the text of a field of a panel (objectName `field`). User-interface thread only.
  virtual void setPanelText(const std::string& panelName, const std::string& field, const std::string& text) = 0;
  // Runs `action` on the user-interface thread each time the button `button` (its objectName)
  // of the panel is pressed; replaces an earlier action of that button. The panel may be loaded
  // later. User-interface thread only.
  virtual void onButton(const std::string& panelName, const std::string& button, std::function<void()> action) = 0;
};

}  // namespace pembrix
