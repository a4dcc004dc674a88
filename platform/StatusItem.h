// SPDX-License-Identifier: GPL-2.0-or-later
// The status item in the panel's tray, its menu with submenus, and its images.
// User-interface thread only: other threads hand their changes over through UiThread::post.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pembrix {

class StatusItem {
 public:
  // Items are named by their caller, so that a change can be issued before the item is made.
  using ItemId = int;
  // The parent of the items of the status menu itself.
  static constexpr ItemId kMainMenu = 0;

  virtual ~StatusItem() = default;

  // Loads resources/images/NAME.svg and its "dock_NAME" twin for every name, once.
  // Answers false (and logs) when one of them cannot be loaded.
  virtual bool loadImages(const std::vector<std::string>& names) = 0;
  // Shows an image in the tray, and its "dock_" twin in the Dock icon window.
  virtual void showImage(const std::string& name) = 0;
  // The image shown instead while the menu is open.
  virtual void setAlternateImage(const std::string& name) = 0;
  virtual void setToolTip(const std::string& text) = 0;
  // Whether the icon takes room in the tray; until the first call it takes none.
  virtual void setTrayVisible(bool visible) = 0;

  // Adds a command item under `parent` (kMainMenu, or an item given a submenu) at `index`
  // (-1 appends). `action` runs on this thread when the user chooses the item.
  virtual void addItem(ItemId id, ItemId parent, int index, const std::string& title, std::function<void()> action) = 0;
  virtual void addSeparator(ItemId parent) = 0;
  // Gives `item` an empty submenu; the item then opens it instead of acting.
  virtual void addSubmenu(ItemId item) = 0;
  virtual void removeItem(ItemId item) = 0;
  virtual void setItemEnabled(ItemId item, bool enabled) = 0;
  virtual void setItemTitle(ItemId item, const std::string& title) = 0;
};

}  // namespace pembrix
