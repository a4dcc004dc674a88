// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/QtStatusItem.h"

#include "platform/Log.h"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QFileInfo>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace pembrix {

namespace {
constexpr int kDockPictureSize = 96;
}

// ---- the Dock icon window

DockWindow::DockWindow(QMenu& menu) : menu_(menu), picture_(new QLabel(this)) {
  setWindowTitle(QStringLiteral("PembrixVaktor"));
  setObjectName(QStringLiteral("dockWindow"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  picture_->setObjectName(QStringLiteral("dockPicture"));
  picture_->setFixedSize(kDockPictureSize, kDockPictureSize);
  picture_->setAlignment(Qt::AlignCenter);
  layout->addWidget(picture_);
  // The picture's 96 pixels plus a margin of 8 on either side make a window of 112 by 112.
  setFixedSize(sizeHint());
}

void DockWindow::setPicture(const QIcon& icon) {
  setWindowIcon(icon);
  picture_->setPixmap(icon.pixmap(kDockPictureSize, kDockPictureSize));
}

void DockWindow::closeEvent(QCloseEvent* event) {
  // A Dock icon cannot be closed: it goes to the taskbar and keeps the menu within reach.
  event->ignore();
  showMinimized();
}

void DockWindow::mousePressEvent(QMouseEvent* event) {
  // popup returns at once, so the event handler does not block while the menu is open.
  menu_.popup(event->globalPosition().toPoint());
  event->accept();
}

// ---- the status item

QtStatusItem::QtStatusItem(Log& log, std::string imagesFolder)
    : log_(log),
      imagesFolder_(std::move(imagesFolder)),
      menu_(std::make_unique<QMenu>()),
      tray_(std::make_unique<QSystemTrayIcon>()) {
  menu_->setObjectName(QStringLiteral("statusMenu"));
  tray_->setContextMenu(menu_.get());
  QObject::connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
    menuOpen_ = true;
    refresh();
  });
  QObject::connect(menu_.get(), &QMenu::aboutToHide, this, [this] {
    menuOpen_ = false;
    refresh();
  });
  // A left click opens the menu too, as the status item does on other desktops.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
}

QtStatusItem::~QtStatusItem() { tray_->setContextMenu(nullptr); }

QIcon QtStatusItem::icon(const std::string& name) {
  if (auto it = icons_.find(name); it != icons_.end()) return it->second;
  std::string path = imagesFolder_ + "/" + name + ".svg";
  QIcon loaded;
  // A QIcon made from a missing file is not null, so the file is tested first; otherwise the
  // failure would go unnoticed.
  if (QFileInfo(QString::fromStdString(path)).isReadable()) loaded = QIcon(QString::fromStdString(path));
  if (loaded.isNull()) log_.log("Cannot load the image " + path);
  // Failures are kept too, so a missing image is logged once and not at each refresh.
  icons_[name] = loaded;
  return loaded;
}

bool QtStatusItem::loadImages(const std::vector<std::string>& names) {
  bool all = true;
  for (const auto& name : names) {
    // icon() stands before "&& all" so that the remaining images are still loaded, and their
    // failures logged, after one has failed. The name "idle" needs both idle.svg and
    // dock_idle.svg.
    all = !icon(name).isNull() && all;
    all = !icon("dock_" + name).isNull() && all;
  }
  return all;
}

void QtStatusItem::showImage(const std::string& name) {
  // A menu that a StatusNotifierItem host draws from the one exported over D-Bus is closed
  // without a word from some hosts (xfce4-panel sends no "closed" event, so aboutToHide never
  // comes). Our own popup is a visible widget while it is open; an open menu that is not one
  // ends at the next change of state, so the icon shows the agent's state again.
  if (menuOpen_ && !menu_->isVisible()) menuOpen_ = false;
  current_ = name;
  refresh();
}

// An empty name turns the alternate off, and the state image then stays while the menu is open.
void QtStatusItem::setAlternateImage(const std::string& name) {
  alternate_ = name;
  refresh();
}

void QtStatusItem::refresh() {
  displayed_ = menuOpen_ && !alternate_.empty() ? alternate_ : current_;
  tray_->setIcon(icon(displayed_));
  if (dock_) dock_->setPicture(icon("dock_" + displayed_));
}

void QtStatusItem::setToolTip(const std::string& text) {
  QString tip = QString::fromStdString(text);
  tray_->setToolTip(tip);
  if (dock_) dock_->setToolTip(tip);
}

void QtStatusItem::setTrayVisible(bool visible) {
  tray_->setVisible(visible);
  if (visible && !trayMissingLogged_ && !QSystemTrayIcon::isSystemTrayAvailable()) {
    trayMissingLogged_ = true;
    log_.log("No system tray yet: the status icon appears once the panel offers one");
  }
}

QMenu* QtStatusItem::menuFor(ItemId parent) {
  if (parent == kMainMenu) return menu_.get();
  auto it = submenus_.find(parent);
  return it == submenus_.end() ? nullptr : it->second;
}

QAction* QtStatusItem::action(ItemId item) const {
  auto it = actions_.find(item);
  return it == actions_.end() ? nullptr : it->second;
}

void QtStatusItem::addItem(ItemId id, ItemId parent, int index, const std::string& title,
                           std::function<void()> action) {
  QMenu* menu = menuFor(parent);
  // A second item with a known id is dropped and the first one kept.
  if (!menu || actions_.count(id)) return;
  auto* item = new QAction(QString::fromStdString(title), menu);
  QObject::connect(item, &QAction::triggered, this, [action = std::move(action)] {
    if (action) action();
  });
  QList<QAction*> existing = menu->actions();
  // Separators count as positions too. In a menu of three entries, index 1 inserts before the
  // second, while -1 or 3 appends.
  if (index >= 0 && index < existing.size()) {
    menu->insertAction(existing[index], item);
  } else {
    menu->addAction(item);
  }
  actions_[id] = item;
}

void QtStatusItem::addSeparator(ItemId parent) {
  if (QMenu* menu = menuFor(parent)) menu->addSeparator();
}

void QtStatusItem::addSubmenu(ItemId item) {
  QAction* holder = action(item);
  if (!holder || submenus_.count(item)) return;
  // setMenu does not take ownership, so the main menu is made the parent and deletes the submenu
  // at the latest with itself.
  auto* submenu = new QMenu(menu_.get());
  submenu->setObjectName(QStringLiteral("submenu%1").arg(item));
  holder->setMenu(submenu);
  submenus_[item] = submenu;
}

void QtStatusItem::removeItem(ItemId item) {
  auto it = actions_.find(item);
  if (it == actions_.end()) return;
  QAction* removed = it->second;
  actions_.erase(it);
  if (auto sub = submenus_.find(item); sub != submenus_.end()) {
    sub->second->deleteLater();
    submenus_.erase(sub);
  }
  // addItem made the menu the action's parent, which is how the menu is found again here.
  if (auto* menu = qobject_cast<QMenu*>(removed->parent())) menu->removeAction(removed);
  // Deletion waits for the event loop because an item may be removed from within its own triggered
  // handler.
  removed->deleteLater();
}

void QtStatusItem::setItemEnabled(ItemId item, bool enabled) {
  if (QAction* found = action(item)) found->setEnabled(enabled);
}

void QtStatusItem::setItemTitle(ItemId item, const std::string& title) {
  if (QAction* found = action(item)) found->setText(QString::fromStdString(title));
}

int QtStatusItem::showDockWindow() {
  if (!dock_) {
    dock_ = std::make_unique<DockWindow>(*menu_);
    // Tooltip and picture may have been set before the window existed, so it catches up here.
    dock_->setToolTip(tray_->toolTip());
    refresh();
  }
  dock_->show();
  return 0;
}

}  // namespace pembrix
