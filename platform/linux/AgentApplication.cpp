// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/AgentApplication.h"

#include "platform/Authorization.h"
#include "platform/Clock.h"
#include "platform/FileLeases.h"
#include "platform/Files.h"
#include "platform/FirstStart.h"
#include "platform/Log.h"
#include "platform/Mounts.h"
#include "platform/Notifications.h"
#include "platform/Process.h"
#include "platform/ProcessList.h"
#include "platform/Scripting.h"
#include "platform/Workspace.h"
#include "platform/linux/JsonPreferenceStore.h"
#include "platform/linux/QtServices.h"
#include "platform/linux/QtStatusItem.h"
#include "platform/linux/StringCatalogFile.h"
#include "platform/linux/LinuxServices.h"
#include "platform/linux/UiFile.h"
#include "platform/Dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusMessage>
#include <QIcon>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#ifndef PEMBRIX_BUILD_RESOURCES
#define PEMBRIX_BUILD_RESOURCES ""
#endif

namespace pembrix {

// ---- user-interface thread

void QtUiThread::post(std::function<void()> work) {
  {
    MutexLock lock(queueLock_);
    waiting_.push_back(std::move(work));
  }
  QMetaObject::invokeMethod(
      this, [this] { runWaiting(); }, Qt::QueuedConnection);
}

// Drains the whole queue on one event. After two quick posts, the first event runs both works and
// the second finds the queue empty and returns.
void QtUiThread::runWaiting() {
  for (;;) {
    std::function<void()> work;
    {
      MutexLock lock(queueLock_);
      if (waiting_.empty()) return;
      // Taken off the queue before it runs, and run without the lock: the work may itself post,
      // and a nested event loop inside it goes on with the next entry instead of repeating this
      // one.
      work = std::move(waiting_.front());
      waiting_.pop_front();
    }
    work();
  }
}

void QtUiThread::postAndWait(std::function<void()> work) {
  // Waiting here on the user-interface thread would block the very thread that has to run the
  // work. Run directly, the work overtakes whatever is still queued.
  if (QThread::currentThread() == thread()) {
    work();
    return;
  }
  ConditionLock doneLock;
  bool done = false;
  post([&] {
    work();
    MutexLock lock(doneLock.mutex);
    done = true;
    // Under the lock: the waiter cannot return, and end this frame, before the signal.
    doneLock.condition.signal();
  });
  // The lambda uses this frame by reference, which holds because the frame stays until `done` is
  // set. Testing `done` also covers work that finished before the wait began.
  MutexLock lock(doneLock.mutex);
  doneLock.condition.wait(lock, [&] { return done; });
}

// ---- panels

QWidget* QtPanels::panel(const std::string& panelName) {
  auto it = panels_.find(panelName);
  if (it != panels_.end() && it->second) return it->second;
  QWidget* widget = loadUiFile(log_, uiFolder_, panelName);
  if (!widget) return nullptr;
  widget->setObjectName(QString::fromStdString(panelName));
  panels_[panelName] = widget;
  if (auto actions = buttonActions_.find(panelName); actions != buttonActions_.end()) {
    for (const auto& [button, action] : actions->second) connectButton(widget, panelName, button);
  }
  return widget;
}

void QtPanels::onButton(const std::string& panelName, const std::string& button, std::function<void()> action) {
  auto& actions = buttonActions_[panelName];
  bool known = actions.count(button) != 0;
  actions[button] = std::move(action);
  auto loaded = panels_.find(panelName);
  if (!known && loaded != panels_.end() && loaded->second) connectButton(loaded->second, panelName, button);
}

void QtPanels::connectButton(QWidget* widget, const std::string& panelName, const std::string& button) {
  auto* control = widget->findChild<QAbstractButton*>(QString::fromStdString(button));
  if (!control) {
    log_.log("The panel " + panelName + " has no button " + button);
    return;
  }
  // Looked up at each press, so that a later onButton replaces the action.
  QObject::connect(control, &QAbstractButton::clicked, widget, [this, panelName, button] {
    auto actions = buttonActions_.find(panelName);
    if (actions == buttonActions_.end()) return;
    auto it = actions->second.find(button);
    if (it != actions->second.end() && it->second) {
      auto action = it->second;  // the action may replace itself
      action();
    }
  });
}

void QtPanels::displayDialog(const std::string& panelName) {
  QWidget* widget = panel(panelName);
  if (!widget) return;
  // Changing a window flag makes Qt hide the window, so this has to come before show().
  widget->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  widget->show();
  widget->raise();
  widget->activateWindow();
}

void QtPanels::setPanelText(const std::string& panelName, const std::string& field, const std::string& text) {
  QWidget* widget = panel(panelName);
  if (!widget) return;
  QObject* child = widget->findChild<QObject*>(QString::fromStdString(field));
  if (child) {
    child->setProperty("text", QString::fromStdString(text));
  } else {
    log_.log("The panel " + panelName + " has no field " + field);
  }
}

// ---- session and system bus

namespace {
constexpr const char* kBusInterface = "org.pembrix.Vaktor";
constexpr const char* kBusPath = "/org/pembrix/Vaktor";
}  // namespace

void QtDesktopBus::observeControlSignals(std::function<void()> onRestart, std::function<void()> onQuit) {
  onRestart_ = std::move(onRestart);
  onQuit_ = std::move(onQuit);
  if (observingControl_) return;
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    if (hadSessionBus_) {
      // The session ended while the agent was still starting: it ends too, once launching is done.
      log_.log("The session bus has gone away (the session ended); quitting");
      QTimer::singleShot(0, this, [this] {
        if (onQuit_) onQuit_();
      });
      return;
    }
    log_.log("No session bus: the companion's restart and quit requests cannot reach the agent");
    return;
  }
  bool ok = bus.connect(QString(), QString(), kBusInterface, "PembrixVaktorShouldRestart", this,
                        SLOT(shouldRestart(QString)));
  ok = bus.connect(QString(), QString(), kBusInterface, "PembrixVaktorShouldQuit", this, SLOT(shouldQuit(QString))) &&
       ok;
  if (!ok) log_.log("Cannot observe the companion's signals: " + bus.lastError().message().toStdString());
  observingControl_ = true;
  if (!busWatch_) {
    busWatch_ = new QTimer(this);
    QObject::connect(busWatch_, &QTimer::timeout, this, [this] {
      if (QDBusConnection::sessionBus().isConnected()) return;
      busWatch_->stop();
      log_.log("The session bus has gone away (the session ended); quitting");
      if (onQuit_) onQuit_();
    });
    busWatch_->start(1000);
  }
}

void QtDesktopBus::stopObservingControlSignals() {
  if (!observingControl_) return;
  auto bus = QDBusConnection::sessionBus();
  bus.disconnect(QString(), QString(), kBusInterface, "PembrixVaktorShouldRestart", this, SLOT(shouldRestart(QString)));
  bus.disconnect(QString(), QString(), kBusInterface, "PembrixVaktorShouldQuit", this, SLOT(shouldQuit(QString)));
  observingControl_ = false;
}

void QtDesktopBus::postSignal(const std::string& name, const std::string& object) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage signal = QDBusMessage::createSignal(kBusPath, kBusInterface, QString::fromStdString(name));
  signal << QString::fromStdString(object);
  if (!bus.send(signal)) {
    log_.log("Cannot post " + name + ": " + bus.lastError().message().toStdString());
    return;
  }
  // A round trip to the bus: messages leave in order, so once it answers the signal is out,
  // also when the process ends right after.
  QDBusMessage ping =
      QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
  bus.call(ping, QDBus::Block, 2000);
}

void QtDesktopBus::observeSleepAndWake(std::function<void()> onSleep, std::function<void()> onWake) {
  onSleep_ = std::move(onSleep);
  onWake_ = std::move(onWake);
  auto bus = QDBusConnection::systemBus();
  if (!bus.isConnected() ||
      !bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                   "PrepareForSleep", this, SLOT(prepareForSleep(bool)))) {
    log_.log("No system bus: sleep and wake of the machine are not followed");
  }
}

void QtDesktopBus::shouldRestart(const QString&) {
  if (onRestart_) onRestart_();
}
void QtDesktopBus::shouldQuit(const QString&) {
  if (onQuit_) onQuit_();
}
// logind sends true just before the machine sleeps and false after it has resumed.
void QtDesktopBus::prepareForSleep(bool start) {
  if (start && onSleep_) onSleep_();
  if (!start && onWake_) onWake_();
}

// ---- application

void QtApplicationService::exitNow(int status) {
  // _exit does not flush stdio buffers, so pending output would be lost without this.
  fflush(nullptr);
  // At once: no destructors of the long-lived threads' objects run.
  _exit(status);
}

void QtApplicationService::requestTermination() {
  terminationRequested_.store(true);
  QMetaObject::invokeMethod(
      qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

void QtApplicationService::beep() { QApplication::beep(); }

// The kernel resolves this link for whichever process opens it: right for this process and a child
// about to exec, but another program given this path would find itself.
std::string QtApplicationService::executablePath() { return "/proc/self/exe"; }

int QtApplicationService::showDockIcon() { return statusItem_.showDockWindow(); }

// ---- process termination

namespace {

int terminationPipe[2] = {-1, -1};
volatile sig_atomic_t earlyTermination = 0;

// Only write() is called, since Qt and locks are off limits in a signal handler. The pipe does not
// block: when it is full the write fails, but then bytes are already waiting to wake the loop.
void onTerminationSignal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(terminationPipe[1], &byte, 1);
}

void onEarlyTerminationSignal(int) { earlyTermination = 1; }

}  // namespace

// For the time before an event loop exists. The AgentApplication constructor later replaces these
// handlers, so calling this afterwards would cut signals off from the pipe.
void noteTerminationSignalsEarly() {
  struct sigaction action {};
  action.sa_handler = onEarlyTerminationSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait for the agent lock is interrupted.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}

bool terminationSignalNoted() { return earlyTermination != 0; }

std::string agentResourcesFolder() {
  if (const char* env = getenv("PEMBRIX_RESOURCES"); env && *env) return env;
  char buffer[4096] = {};
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) {
    std::string installed =
        parentPath(parentPath(std::string(buffer, static_cast<size_t>(n)))) + "/share/pembrix-vaktor/resources";
    if (fileInfo(installed).isDirectory) return installed;
  }
  return PEMBRIX_BUILD_RESOURCES;
}

// The notifications' icon: the installed icon's name, or in a build tree (where no icon theme
// knows the name) the image file itself.
std::string notificationIcon(const std::string& resources) {
  if (resources.ends_with("/share/pembrix-vaktor/resources")) return "org.pembrix.Vaktor";
  return QUrl::fromLocalFile(QString::fromStdString(resources + "/images/dock_watching.svg")).toString().toStdString();
}

struct AgentApplication::Impl {
  Impl(int& argc, char** argv)
      : app((prepareEnvironment(), argc), argv),
        resources(agentResourcesFolder()),
        strings(resources + "/strings/en.po"),
        prefs(processLog(), preferencesFolder(), kAgentDomain),
        panels(processLog(), resources + "/ui"),
        bus(processLog()),
        application(resources, statusItem),
        notifications(makeNotificationService(processLog(), notificationIcon(resources))),
        workspace(makeWorkspace(processLog())),
        mounts(makeMountMonitor(processLog(), ui)),
        authorizer(makeAuthorizer(processLog())),
        dialogs(makeDialogs(processLog(), resources + "/ui")),
        scripting(makeScriptingService(processLog())),
        statusItem(processLog(), resources + "/images"),
        platform{processLog(),
                 realSleeper(),
                 realProcessLauncher(),
                 ui,
                 panels,
                 bus,
                 application,
                 strings,
                 prefs,
                 *notifications,
                 *workspace,
                 *mounts,
                 *authorizer,
                 *dialogs,
                 *scripting,
                 realProcessList(),
                 realFirstStart()} {
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("PembrixVaktor");
    QApplication::setDesktopFileName("org.pembrix.Vaktor");
  }

  static void prepareEnvironment() {
    // Qt's own messages go to the console log, stamped and named, through the log's writer, so
    // that they are never torn when the log's file system is full.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
      processLog().console("Qt", message.toStdString());
    });
    const char* display = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland) && !getenv("QT_QPA_PLATFORM")) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      processLog().log("No display: running headless; scanning, the scan log and notifications still work");
    }
  }

  // Members are built in this order and destroyed in reverse, so the Qt objects below need
  // QApplication first and gone last. `platform` comes after all the services it refers to.
  QApplication app;
  std::string resources;
  StringCatalogFile strings;
  JsonPreferenceStore prefs;
  QtUiThread ui;
  QtPanels panels;
  QtDesktopBus bus;
  QtApplicationService application;
  std::unique_ptr<NotificationService> notifications;
  std::unique_ptr<Workspace> workspace;
  std::unique_ptr<MountMonitor> mounts;
  std::unique_ptr<Authorizer> authorizer;
  std::unique_ptr<Dialogs> dialogs;
  std::unique_ptr<ScriptingService> scripting;
  QtStatusItem statusItem;
  Platform platform;
  std::function<void()> terminationHandler;
  std::unique_ptr<QSocketNotifier> terminationNotifier;
};

AgentApplication::AgentApplication(int& argc, char** argv) : impl_(std::make_unique<Impl>(argc, argv)) {
  signal(SIGPIPE, SIG_IGN);
  // Before any thread: the lease probe's signal is made harmless once, for the whole process.
  systemFileLeases();
  if (pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    impl_->terminationNotifier = std::make_unique<QSocketNotifier>(terminationPipe[0], QSocketNotifier::Read);
    QObject::connect(impl_->terminationNotifier.get(), &QSocketNotifier::activated, [] {
      char byte;
      while (read(terminationPipe[0], &byte, 1) > 0) {}
      QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A signal that came while the agent was starting ends it now, in order.
    if (earlyTermination) onTerminationSignal(SIGTERM);
  }
  QObject::connect(&impl_->app, &QCoreApplication::aboutToQuit, [this] {
    if (impl_->terminationHandler) impl_->terminationHandler();
  });
}

AgentApplication::~AgentApplication() = default;

Platform& AgentApplication::platform() { return impl_->platform; }
StatusItem& AgentApplication::statusItem() { return impl_->statusItem; }

void AgentApplication::setTerminationHandler(std::function<void()> handler) {
  impl_->terminationHandler = std::move(handler);
}

int AgentApplication::exec(std::function<void()> launched) {
  // The zero timer fires only once the loop is running, so `launched` may already ask to quit.
  QTimer::singleShot(0, &impl_->app, std::move(launched));
  return QApplication::exec();
}

}  // namespace pembrix
