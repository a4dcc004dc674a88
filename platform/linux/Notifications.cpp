// freedesktop Desktop Notifications over QtDBus. Posted from any thread: QDBusConnection's calls
// are thread-safe, and nothing here keeps state between calls.
#include "platform/Notifications.h"

#include "platform/Log.h"
#include "platform/linux/LinuxServices.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace pembrix {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 10000;

QDBusMessage busCall(const QDBusConnection& bus, const char* method, const QVariantList& arguments) {
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", method);
  call.setArguments(arguments);
  return bus.call(call, QDBus::Block, kCallTimeoutMs);
}

uchar urgencyOf(int priority) { return priority < 0 ? 0 : priority > 0 ? 2 : 1; }

class FreedesktopNotifications final : public NotificationService {
 public:
  explicit FreedesktopNotifications(Log& log) : log_(log) {}

  bool isRunning() override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage owner = busCall(bus, "NameHasOwner", {QString(kService)});
    if (owner.type() == QDBusMessage::ReplyMessage && !owner.arguments().isEmpty() &&
        owner.arguments().first().toBool()) {
      return true;
    }
    QDBusMessage activatable = busCall(bus, "ListActivatableNames", {});
    return activatable.type() == QDBusMessage::ReplyMessage && !activatable.arguments().isEmpty() &&
           activatable.arguments().first().toStringList().contains(kService);
  }

  bool post(const Notification& notification) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QString name = QString::fromStdString(notification.name);
    QVariantMap hints;
    hints.insert("urgency", QVariant::fromValue<uchar>(urgencyOf(notification.priority)));
    hints.insert("category", name);
    hints.insert("x-pembrix-notification", name);
    hints.insert("desktop-entry", QString("org.pembrix.Vaktor"));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
    call << QString("PembrixVaktor") << uint(0) << QString() << QString::fromStdString(notification.title)
         << QString::fromStdString(notification.description) << QStringList() << hints
         << int(notification.sticky ? 0 : -1);
    QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      log_.log("The notification \"" + notification.title + "\" was not posted: " +
               reply.errorName().toStdString() + " " + reply.errorMessage().toStdString());
      return false;
    }
    return true;
  }

 private:
  Log& log_;
};

}  // namespace

std::unique_ptr<NotificationService> makeNotificationService(Log& log) {
  return std::make_unique<FreedesktopNotifications>(log);
}

}  // namespace pembrix
