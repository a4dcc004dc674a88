// The agent's own windows, loaded by name from interface files ("noEngineWindow", "updateWindow").
#pragma once

#include <string>

namespace pembrix {

class Panels {
 public:
  virtual ~Panels() = default;
  // Shows the panel floating, as key window and in front, even while the agent is not active.
  // User-interface thread only.
  virtual void displayDialog(const std::string& panelName) = 0;
  // Sets the text of a field of a panel (objectName `field`). User-interface thread only.
  virtual void setPanelText(const std::string& panelName, const std::string& field,
                            const std::string& text) = 0;
};

}  // namespace pembrix
