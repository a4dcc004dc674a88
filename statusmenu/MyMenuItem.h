// SPDX-License-Identifier: GPL-2.0-or-later
// One item of the status menu as the Throbber knows it: the status item's id for it, its title
// and its enabled state. Items never enable themselves; an item is enabled exactly when the
// Throbber last set it so. A folder item also carries the folder it opens.
#pragma once

#include "platform/StatusItem.h"

#include <string>

namespace pembrix {

class MyMenuItem {
 public:
  MyMenuItem() = default;
  MyMenuItem(StatusItem::ItemId id, std::string title, bool enabled = true, std::string folderPath = {})
      : id_(id), title_(std::move(title)), enabled_(enabled), folderPath_(std::move(folderPath)) {}

  StatusItem::ItemId id() const { return id_; }
  const std::string& title() const { return title_; }
  bool isEnabled() const { return enabled_; }
  // Empty for the fixed items.
  const std::string& folderPath() const { return folderPath_; }

  void setTitle(std::string title) { title_ = std::move(title); }
  void setEnabled(bool enabled) { enabled_ = enabled; }

 private:
  StatusItem::ItemId id_ = 0;
  std::string title_;
  bool enabled_ = true;
  std::string folderPath_;
};

}  // namespace pembrix
