// SPDX-License-Identifier: GPL-2.0-or-later
// Qt implementations of the platform services that the agent's application provides.
#pragma once

#include "platform/Application.h"
#include "platform/DesktopBus.h"
#include "platform/Panels.h"
#include "platform/Threads.h"
#include "platform/UiThread.h"

#include <QDBusConnection>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace pembrix {

class Log;

// Work waits in a queue of our own, under our own lock, and Qt's event only says that there is
// some: the hand-over from the posting thread is then ordered by a lock that every checker sees,
// not only by Qt's internal one.
class QtUiThread final : public QObject, public UiThread {
  Q_OBJECT
 public:
  void post(std::function<void()> work) override PEMBRIX_EXCLUDES(queueLock_);
  void postAndWait(std::function<void()> work) override PEMBRIX_EXCLUDES(queueLock_);

 private:
  // On the user-interface thread: runs what waits, in the order it was posted.
  void runWaiting() PEMBRIX_EXCLUDES(queueLock_);

  Mutex queueLock_;
  std::deque<std::function<void()>> waiting_ PEMBRIX_GUARDED_BY(queueLock_);
};

class QtPanels final : public Panels {
 public:
  QtPanels(Log& log, std::string uiFolder) : log_(log), uiFolder_(std::move(uiFolder)) {}
  void displayDialog(const std::string& panelName) override;
  void setPanelText(const std::string& panelName, const std::string& field, const std::string& text) override;
  void onButton(const std::string& panelName, const std::string& button, std::function<void()> action) override;
  // The loaded panel, or nullptr when its interface file cannot be loaded.
  QWidget* panel(const std::string& panelName);

 private:
  void connectButton(QWidget* panel, const std::string& panelName, const std::string& button);

  Log& log_;
  std::string uiFolder_;
  std::map<std::string, QPointer<QWidget>> panels_;
  // Per panel, per button objectName: the action its presses run.
  std::map<std::string, std::map<std::string, std::function<void()>>> buttonActions_;
};

class QtDesktopBus final : public QObject, public DesktopBus {
  Q_OBJECT
 public:
  // Made after the QApplication: whether this session had a bus at the agent's start is noted.
  explicit QtDesktopBus(Log& log) : log_(log), hadSessionBus_(QDBusConnection::sessionBus().isConnected()) {}
  void observeControlSignals(std::function<void()> onRestart, std::function<void()> onQuit) override;
  void stopObservingControlSignals() override;
  void postSignal(const std::string& name, const std::string& object) override;
  void observeSleepAndWake(std::function<void()> onSleep, std::function<void()> onWake) override;

 private slots:
  void shouldRestart(const QString& object);
  void shouldQuit(const QString& object);
  void prepareForSleep(bool start);

 private:
  Log& log_;
  bool observingControl_ = false;
  std::function<void()> onRestart_, onQuit_, onSleep_, onWake_;
  // Looks at the session bus now and then: once it has gone (the session ended), onQuit runs.
  QTimer* busWatch_ = nullptr;
  // The session bus answered when the agent started: losing it later is the session's end.
  bool hadSessionBus_ = false;
};

class QtStatusItem;

class QtApplicationService final : public Application {
 public:
  // The Dock icon is `statusItem`'s taskbar window.
  QtApplicationService(std::string resources, QtStatusItem& statusItem)
      : resources_(std::move(resources)), statusItem_(statusItem) {}
  [[noreturn]] void exitNow(int status) override;
  void requestTermination() override;
  bool terminationRequested() const override { return terminationRequested_.load(); }
  void beep() override;
  std::string resourcesFolder() override { return resources_; }
  std::string executablePath() override;
  int showDockIcon() override;

 private:
  std::string resources_;
  QtStatusItem& statusItem_;
  // Written by the watcher thread's relaunch, read by quit on the main thread.
  std::atomic<bool> terminationRequested_{false};
};

}  // namespace pembrix
