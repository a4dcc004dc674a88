// The status item in the panel's tray and its menu. User-interface thread only.
#pragma once

#include <functional>
#include <string>

namespace pembrix {

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Shows the image resources/images/NAME.svg.
  virtual void setImage(const std::string& imageName) = 0;
  virtual void setToolTip(const std::string& text) = 0;
  // Appends a command item to the menu; answers its id.
  virtual int addMenuItem(const std::string& title, std::function<void()> action) = 0;
  virtual void setItemEnabled(int id, bool enabled) = 0;
  virtual bool isItemEnabled(int id) const = 0;
  virtual void setItemTitle(int id, const std::string& title) = 0;
  virtual void show() = 0;
};

}  // namespace pembrix
