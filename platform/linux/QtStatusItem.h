// SPDX-License-Identifier: GPL-2.0-or-later
// The status item on Linux: a QSystemTrayIcon with the status menu as its context menu, and on
// request the "Dock icon", a small taskbar window that shows the dock_ twin of the state image
// and offers the same menu. User-interface thread only.
#pragma once

#include "platform/StatusItem.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QWidget>

#include <map>
#include <memory>
#include <string>

class QLabel;

namespace pembrix {

class Log;

// The taskbar window standing in for a Dock icon. Closing it only minimizes it, so the menu
// stays reachable while the tray icon is hidden.
class DockWindow final : public QWidget {
  Q_OBJECT
 public:
  explicit DockWindow(QMenu& menu);
  void setPicture(const QIcon& icon);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QMenu& menu_;
  QLabel* picture_;
};

class QtStatusItem final : public QObject, public StatusItem {
  Q_OBJECT
 public:
  QtStatusItem(Log& log, std::string imagesFolder);
  ~QtStatusItem() override;

  bool loadImages(const std::vector<std::string>& names) override;
  void showImage(const std::string& name) override;
  void setAlternateImage(const std::string& name) override;
  void setToolTip(const std::string& text) override;
  void setTrayVisible(bool visible) override;
  void addItem(ItemId id, ItemId parent, int index, const std::string& title, std::function<void()> action) override;
  void addSeparator(ItemId parent) override;
  void addSubmenu(ItemId item) override;
  void removeItem(ItemId item) override;
  void setItemEnabled(ItemId item, bool enabled) override;
  void setItemTitle(ItemId item, const std::string& title) override;

  // Shows the Dock icon window (made on first use); answers 0.
  int showDockWindow();

  QMenu* menu() { return menu_.get(); }
  QSystemTrayIcon* trayIcon() { return tray_.get(); }
  // nullptr until showDockWindow.
  DockWindow* dockWindow() { return dock_.get(); }
  QAction* action(ItemId item) const;
  // The image of the state, and the one on show (the alternate one while the menu is open).
  const std::string& stateImage() const { return current_; }
  const std::string& displayedImage() const { return displayed_; }

 private:
  // The icon of resources/images/NAME.svg, loaded once; a null icon when it cannot be.
  QIcon icon(const std::string& name);
  QMenu* menuFor(ItemId parent);
  void refresh();

  Log& log_;
  std::string imagesFolder_;
  std::map<std::string, QIcon> icons_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<DockWindow> dock_;
  std::map<ItemId, QAction*> actions_;
  std::map<ItemId, QMenu*> submenus_;
  std::string current_ = "default";
  std::string alternate_;
  std::string displayed_;
  bool menuOpen_ = false;
  bool trayMissingLogged_ = false;
};

}  // namespace pembrix
