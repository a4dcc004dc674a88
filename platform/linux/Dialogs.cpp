// The infected-file dialogs, loaded from their Designer files with QUiLoader. User-interface
// thread only.
#include "platform/Dialogs.h"

#include "platform/Log.h"
#include "platform/linux/LinuxServices.h"

#include <QAbstractButton>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QUiLoader>
#include <QWidget>

#include <map>
#include <memory>

namespace pembrix {
namespace {

class QtDialogs final : public Dialogs {
 public:
  QtDialogs(Log& log, std::string uiFolder) : log_(log), uiFolder_(std::move(uiFolder)) {}

  ~QtDialogs() override {
    for (auto& [id, entry] : entries_) {
      if (entry.widget) {
        QObject::disconnect(entry.widget, nullptr, nullptr, nullptr);
        delete entry.widget;
      }
    }
  }

  int showDialog(const std::string& dialogName, const std::string& message,
                 ButtonHandler onButton) override {
    std::string path = uiFolder_ + "/" + dialogName + ".ui";
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
      log_.log("Cannot open the interface file " + path);
      return -1;
    }
    QUiLoader loader;
    QWidget* widget = loader.load(&file);
    if (!widget) {
      log_.log("Cannot load the interface file " + path + ": " + loader.errorString().toStdString());
      return -1;
    }
    int id = nextId_++;
    widget->setAttribute(Qt::WA_DeleteOnClose);
    if (!message.empty()) {
      if (auto* field = widget->findChild<QLabel*>("message")) {
        // A file name is shown as it is, never as markup.
        field->setTextFormat(Qt::PlainText);
        field->setText(QString::fromStdString(message));
      } else {
        log_.log("The dialog " + dialogName + " has no field message");
      }
    }
    entries_[id] = Entry{widget, std::make_shared<ButtonHandler>(std::move(onButton))};
    for (QAbstractButton* button : widget->findChildren<QAbstractButton*>()) {
      std::string name = button->objectName().toStdString();
      QObject::connect(button, &QAbstractButton::clicked, widget, [this, id, name] { pressed(id, name); });
    }
    QObject::connect(widget, &QObject::destroyed, [this, id] { entries_.erase(id); });
    widget->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    widget->show();
    widget->raise();
    widget->activateWindow();
    return id;
  }

  void hideDialog(int id) override {
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.widget) it->second.widget->hide();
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
  struct Entry {
    QPointer<QWidget> widget;
    std::shared_ptr<ButtonHandler> handler;
  };

  void pressed(int id, const std::string& button) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    std::shared_ptr<ButtonHandler> handler = it->second.handler;  // outlives a close inside it
    Qt::KeyboardModifiers modifiers =
        QGuiApplication::keyboardModifiers() | QGuiApplication::queryKeyboardModifiers();
    if (*handler) (*handler)(button, modifiers.testFlag(Qt::AltModifier), id);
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
