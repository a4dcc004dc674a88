// SPDX-License-Identifier: GPL-2.0-or-later
// A stand-in for the desktop's notification server and file manager on a private session bus:
// owns org.freedesktop.Notifications and/or org.freedesktop.FileManager1, answers as they do,
// and prints every call as one JSON line. Prints "ready" once its names are owned.
//   pembrix-test-desktop-server [--notifications] [--actions] [--file-manager] [--slow-file-manager] [--hold]
//                               [--sni-host]
// With --hold the notification server answers no Notify until org.pembrix.TestControl.Release
// is called on /TestControl, as a server that drowns in a burst would. With --actions its
// capabilities list "actions", and org.pembrix.TestControl.Invoke(id, key) and Close(id) send
// ActionInvoked and NotificationClosed as a user's press would. With --slow-file-manager
// ShowItems is answered only after five seconds. With --sni-host it is a StatusNotifierItem
// host's watcher, and org.pembrix.TestControl.OpenMenu and CloseMenu act on the registered
// item's exported menu as the host does when the user opens and closes it.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <cstdio>

namespace {

void record(const QJsonObject& call) {
  std::fputs(QJsonDocument(call).toJson(QJsonDocument::Compact).constData(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe is block-buffered, so without the flush a waiting reader would not see the
  // call.
  std::fflush(stdout);
}

class NotificationServer : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  bool hold = false;
  bool actions = false;
  void release() {
    // Cleared first, so later calls are answered at once. The held replies then go out in order of
    // arrival, and emptying the list keeps a second release from sending them again.
    hold = false;
    for (const QDBusMessage& reply : held_) QDBusConnection::sessionBus().send(reply);
    held_.clear();
  }

 public slots:
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int timeout) {
    QJsonObject jsonHints;
    for (auto it = hints.begin(); it != hints.end(); ++it) {
      QVariant value = it.value();
      if (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
      jsonHints[it.key()] =
          value.userType() == QMetaType::UChar ? QJsonValue(int(value.value<uchar>())) : QJsonValue::fromVariant(value);
    }
    // A notification that replaces a shown one keeps its id.
    uint id = replaces != 0 && replaces <= lastId_ ? replaces : ++lastId_;
    record({{"method", "Notify"},
            {"id", int(id)},
            {"app", app},
            {"replaces", int(replaces)},
            {"icon", icon},
            {"summary", summary},
            {"body", body},
            {"actions", QJsonArray::fromStringList(actions)},
            {"hints", jsonHints},
            {"timeout", timeout}});
    if (hold) {
      setDelayedReply(true);
      held_.push_back(message().createReply(QVariant::fromValue(id)));
    }
    return id;
  }
  QStringList GetCapabilities() { return actions ? QStringList{"body", "actions"} : QStringList{"body"}; }
  QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
    vendor = "pembrix";
    version = "1";
    spec = "1.2";
    return "pembrix-test-desktop-server";
  }
  void CloseNotification(uint) {}

 private:
  // The highest id given out, zero before the first. With 3 here, a call replacing 2 gets 2 again,
  // while one replacing 0 or the unknown 9 gets 4.
  uint lastId_ = 0;
  QList<QDBusMessage> held_;
};

class StatusNotifierWatcher;
QString registeredItem(const StatusNotifierWatcher& watcher);

class TestControl : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.pembrix.TestControl")

 public:
  explicit TestControl(NotificationServer& server) : server_(server) {}
  const StatusNotifierWatcher* watcher = nullptr;

 public slots:
  void Release() {
    record({{"method", "Release"}});
    server_.release();
  }
  void Invoke(uint id, const QString& key) {  // NOLINT(readability-identifier-naming): a D-Bus member
    record({{"method", "Invoke"}, {"id", int(id)}, {"key", key}});
    emitSignal("ActionInvoked", {QVariant::fromValue(id), key});
  }
  // As the host does when the user opens the item's menu: AboutToShow on its root, then the
  // "opened" event; CloseMenu sends the "closed" event, which some hosts never send.
  void OpenMenu() {  // NOLINT(readability-identifier-naming): a D-Bus member
    record({{"method", "OpenMenu"}});
    callMenu("AboutToShow", {0});
    callMenu("Event", {0, QString("opened"), QVariant::fromValue(QDBusVariant(0)), uint(0)});
  }
  void CloseMenu() {  // NOLINT(readability-identifier-naming): a D-Bus member
    record({{"method", "CloseMenu"}});
    callMenu("Event", {0, QString("closed"), QVariant::fromValue(QDBusVariant(0)), uint(0)});
  }
  void Close(uint id) {  // NOLINT(readability-identifier-naming): a D-Bus member
    record({{"method", "Close"}, {"id", int(id)}});
    emitSignal("NotificationClosed", {QVariant::fromValue(id), QVariant::fromValue(uint(2))});
  }

 private:
  // Without waiting: the item answers on its own thread, which may be waiting for this one.
  void callMenu(const QString& method, const QList<QVariant>& arguments) {
    if (!watcher) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(registeredItem(*watcher), "/MenuBar", "com.canonical.dbusmenu", method);
    call.setArguments(arguments);
    QDBusConnection::sessionBus().send(call);
  }
  static void emitSignal(const QString& name, const QList<QVariant>& arguments) {
    QDBusMessage signal =
        QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", name);
    signal.setArguments(arguments);
    QDBusConnection::sessionBus().send(signal);
  }

 public:
 private:
  NotificationServer& server_;
};

class FileManagerServer : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  bool slow = false;

 public slots:
  void ShowItems(const QStringList& uris, const QString& startupId) {
    record({{"method", "ShowItems"}, {"uris", QJsonArray::fromStringList(uris)}, {"startupId", startupId}});
    if (!slow) return;
    setDelayedReply(true);
    QDBusMessage reply = message().createReply();
    QTimer::singleShot(5000, this, [reply] {
      QDBusConnection::sessionBus().send(reply);
      record({{"method", "ShowItemsAnswered"}});
    });
  }
  void ShowFolders(const QStringList& uris, const QString& startupId) {
    record({{"method", "ShowFolders"}, {"uris", QJsonArray::fromStringList(uris)}, {"startupId", startupId}});
  }
};

// The StatusNotifierItem watcher of a tray host such as xfce4-panel: items register with it,
// and the host draws an item's menu from the one it exports (com.canonical.dbusmenu).
class StatusNotifierWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)

 public:
  bool hostRegistered() const { return true; }
  QStringList items() const { return items_; }
  int protocolVersion() const { return 0; }
  // The registered item's bus name (its sender when it gave a path).
  QString itemService() const { return service_; }

 public slots:
  void RegisterStatusNotifierItem(const QString& item) {  // NOLINT(readability-identifier-naming): a D-Bus member
    service_ = item.startsWith('/') ? message().service() : item;
    items_ << service_;
    record({{"method", "RegisterStatusNotifierItem"}, {"item", item}});
  }
  void RegisterStatusNotifierHost(const QString&) {}  // NOLINT(readability-identifier-naming): a D-Bus member

 private:
  QStringList items_;
  QString service_;
};

QString registeredItem(const StatusNotifierWatcher& watcher) { return watcher.itemService(); }

bool own(QDBusConnection& bus, const char* name, const char* path, QObject* object) {
  // The object goes on its path before the name is claimed, so a client that sees the name finds
  // the object there. A name that another process owns makes this false.
  if (!bus.registerObject(path, object, QDBusConnection::ExportAllSlots)) return false;
  return bus.registerService(name);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList arguments = app.arguments();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "no session bus\n");
    return 1;
  }
  NotificationServer notifications;
  notifications.hold = arguments.contains("--hold");
  notifications.actions = arguments.contains("--actions");
  TestControl control(notifications);
  FileManagerServer fileManager;
  fileManager.slow = arguments.contains("--slow-file-manager");
  if (!bus.registerObject("/TestControl", &control, QDBusConnection::ExportAllSlots)) {
    std::fprintf(stderr, "cannot register /TestControl\n");
    return 1;
  }
  if (arguments.contains("--notifications") &&
      !own(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", &notifications)) {
    std::fprintf(stderr, "cannot own org.freedesktop.Notifications\n");
    return 1;
  }
  if ((arguments.contains("--file-manager") || fileManager.slow) &&
      !own(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", &fileManager)) {
    std::fprintf(stderr, "cannot own org.freedesktop.FileManager1\n");
    return 1;
  }
  StatusNotifierWatcher watcher;
  if (arguments.contains("--sni-host")) {
    control.watcher = &watcher;
    // A name for the test to reach /TestControl by when no notification server runs.
    if (!bus.registerService("org.pembrix.TestDesktop")) {
      std::fprintf(stderr, "cannot own org.pembrix.TestDesktop\n");
      return 1;
    }
    if (!bus.registerObject("/StatusNotifierWatcher", &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) ||
        !bus.registerService("org.kde.StatusNotifierWatcher")) {
      std::fprintf(stderr, "cannot own org.kde.StatusNotifierWatcher\n");
      return 1;
    }
  }
  std::puts("ready");
  std::fflush(stdout);
  return app.exec();
}

#include "TestDesktopServer.moc"
