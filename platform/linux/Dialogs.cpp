// SPDX-License-Identifier: GPL-2.0-or-later
// The infected-file dialogs, loaded from their Designer files (UiFile.h). User-interface
// thread only.
#include "platform/Dialogs.h"

#include "platform/Log.h"
#include "platform/linux/LinuxServices.h"
#include "platform/linux/UiFile.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <map>
#include <memory>

namespace pembrix {
namespace {

class QtDialogs final : public Dialogs {
 public:
  QtDialogs(Log& log, std::string uiFolder) : log_(log), uiFolder_(std::move(uiFolder)) {}

  // Disconnecting first keeps the destroyed signal from running the lambda set in present, which
  // would erase from entries_ while this loop walks it.
  ~QtDialogs() override {
    for (auto& [id, entry] : entries_) {
      if (entry.widget) {
        QObject::disconnect(entry.widget, nullptr, nullptr, nullptr);
        delete entry.widget;
      }
    }
  }

  int showDialog(const std::string& dialogName, const std::string& message, ButtonHandler onButton) override {
    QWidget* widget = load(dialogName);
    if (!widget) return -1;
    if (!message.empty()) setMessage(widget, dialogName, message);
    return present(widget, std::make_shared<ButtonHandler>(std::move(onButton)), nullptr);
  }

  int showList(const std::string& dialogName, const std::string& message, const std::vector<std::string>& rows,
               ListHandler onButton) override {
    QWidget* widget = load(dialogName);
    if (!widget) return -1;
    auto* list = widget->findChild<QListWidget*>("fileList");
    if (!list) {
      log_.log("The dialog " + dialogName + " has no list fileList");
      delete widget;
      return -1;
    }
    setMessage(widget, dialogName, message);
    append(list, rows);
    return present(widget, nullptr, std::make_shared<ListHandler>(std::move(onButton)));
  }

  void updateList(int id, const std::string& message, const std::vector<int>& removed,
                  const std::vector<std::string>& appended) override {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.widget) return;
    QWidget* widget = it->second.widget;
    auto* list = widget->findChild<QListWidget*>("fileList");
    if (!list) return;
    // The row numbers must be ascending and refer to the list before the update. Going from the
    // back keeps the remaining ones valid: with {1, 3}, row 3 goes first and row 1 has not moved.
    // takeItem hands the item over, so it is deleted here.
    for (auto row = removed.rbegin(); row != removed.rend(); ++row) delete list->takeItem(*row);
    append(list, appended);
    setMessage(widget, widget->objectName().toStdString(), message);
    // New files bring a hidden window back.
    if (!appended.empty() && !widget->isVisible()) widget->show();
  }

  // A hidden dialog still counts as open; one whose widget is gone does not.
  bool isOpen(int id) override {
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.widget;
  }

 private:
  struct Entry {
    // Turns null when the widget is deleted, whoever deletes it.
    QPointer<QWidget> widget;
    std::shared_ptr<ButtonHandler> handler;
    std::shared_ptr<ListHandler> listHandler;
  };

  static void append(QListWidget* list, const std::vector<std::string>& rows) {
    for (const std::string& row : rows) list->addItem(QString::fromStdString(row));
  }

  void setMessage(QWidget* widget, const std::string& dialogName, const std::string& message) {
    if (auto* field = widget->findChild<QLabel*>("message")) {
      // A file name is shown as it is, never as markup.
      field->setTextFormat(Qt::PlainText);
      field->setText(QString::fromStdString(message));
    } else {
      log_.log("The dialog " + dialogName + " has no field message");
    }
  }

  QWidget* load(const std::string& dialogName) { return loadUiFile(log_, uiFolder_, dialogName); }

  int present(QWidget* widget, std::shared_ptr<ButtonHandler> handler, std::shared_ptr<ListHandler> listHandler) {
    // Ids start at 1 and are not reused, so a late call with an old id finds no entry, and no id
    // can be taken for the -1 of a failure.
    int id = nextId_++;
    widget->setAttribute(Qt::WA_DeleteOnClose);
    entries_[id] = Entry{widget, std::move(handler), std::move(listHandler)};
    for (QAbstractButton* button : widget->findChildren<QAbstractButton*>()) {
      std::string name = button->objectName().toStdString();
      // The widget is the context object, so the connection ends with it. The object name from the
      // Designer file is what tells a handler which button was pressed.
      QObject::connect(button, &QAbstractButton::clicked, widget, [this, id, name] { pressed(id, name); });
    }
    QObject::connect(widget, &QObject::destroyed, [this, id] { entries_.erase(id); });
    widget->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    widget->show();
    widget->raise();
    widget->activateWindow();
    return id;
  }

 public:
  // Keeps the widget, its rows and its entry, so updateList can show it again.
  void hideDialog(int id) override {
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.widget) it->second.widget->hide();
  }

  void raiseDialog(int id) override {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.widget) return;
    QWidget* widget = it->second.widget;
    widget->show();
    widget->raise();
    widget->activateWindow();
  }

  void closeDialog(int id) override {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    QPointer<QWidget> widget = it->second.widget;
    // The widget goes later (WA_DeleteOnClose), so a handler that closes its own dialog
    // returns into live objects.
    if (widget) widget->close();
  }

 private:
  void pressed(int id, const std::string& button) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // Held here, so that they outlive a close inside them.
    std::shared_ptr<ButtonHandler> handler = it->second.handler;
    std::shared_ptr<ListHandler> listHandler = it->second.listHandler;
    Qt::KeyboardModifiers modifiers = QGuiApplication::keyboardModifiers() | QGuiApplication::queryKeyboardModifiers();
    bool optionHeld = modifiers.testFlag(Qt::AltModifier);
    if (handler && *handler) (*handler)(button, optionHeld, id);
    if (listHandler && *listHandler) {
      std::vector<int> selected;
      if (auto* list = it->second.widget ? it->second.widget->findChild<QListWidget*>("fileList") : nullptr) {
        for (QListWidgetItem* item : list->selectedItems()) selected.push_back(list->row(item));
        std::sort(selected.begin(), selected.end());
      }
      (*listHandler)(button, optionHeld, id, selected);
    }
  }

  Log& log_;
  std::string uiFolder_;
  std::map<int, Entry> entries_;
  int nextId_ = 1;
};

}  // namespace

std::unique_ptr<Dialogs> makeDialogs(Log& log, const std::string& uiFolder) {
  return std::make_unique<QtDialogs>(log, uiFolder);
}

}  // namespace pembrix
