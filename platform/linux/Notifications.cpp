// SPDX-License-Identifier: GPL-2.0-or-later
// freedesktop Desktop Notifications over QtDBus, on a thread of the service's own (the bus
// thread): callers only queue a request, so a server that answers slowly or drowns never holds
// a scan worker or the user-interface thread. Whether a server runs is kept from the bus's
// name-owner signals; the answers to Notify come back on the bus thread and decide there. A
// notification's actions are kept by the server's id until it is closed, so that an
// ActionInvoked reaches the notification it was pressed on.
#include "platform/Notifications.h"

#include "platform/Log.h"
#include "platform/Threads.h"
#include "platform/linux/LinuxServices.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace pembrix {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 10000;
// Asked once at the start, while the agent waits: a server that does not answer soon is taken
// to draw no actions until it is asked again (when it changes).
constexpr int kCapabilitiesTimeoutMs = 2000;
// Open notifications whose buttons are kept; a server that never says it closed them cannot
// make the table grow past it (the oldest are forgotten first).
constexpr size_t kMaxWithButtons = 1024;
// Requests waiting for the bus thread or for their answer; past it a post is refused (and the
// caller falls back to its window), so a server that never answers cannot make memory grow.
constexpr size_t kMaxOutstanding = 256;

uchar urgencyOf(int priority) { return priority < 0 ? 0 : priority > 0 ? 2 : 1; }

// Receives the server's signals on the bus thread (QtDBus delivers signals to slots only).
class ServerSignals final : public QObject {
  Q_OBJECT

 public:
  std::function<void(uint, const QString&)> invoked;
  std::function<void(uint)> closed;

 public slots:
  void actionInvoked(uint id, const QString& key) { invoked(id, key); }
  void notificationClosed(uint id, uint) { closed(id); }
};

class FreedesktopNotifications final : public NotificationService {
 public:
  FreedesktopNotifications(Log& log, const std::string& icon) : log_(log), icon_(QString::fromStdString(icon)) {
    context_ = new QObject;
    context_->moveToThread(&thread_);
    thread_.setObjectName("notifications");
    thread_.start();
    QMetaObject::invokeMethod(
        context_, [this] { setUp(); }, Qt::QueuedConnection);
    // The first answer about the server is waited for once, here, so that isRunning tells the
    // truth from the start.
    MutexLock lock(startLock_.mutex);
    startLock_.condition.wait(lock, [this]() PEMBRIX_REQUIRES(startLock_.mutex) { return started_; });
  }

  ~FreedesktopNotifications() override {
    // The watchers live on the bus thread and are destroyed there.
    QMetaObject::invokeMethod(
        context_,
        [this] {
          qDeleteAll(context_->children());
          QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    thread_.wait();
    delete context_;
  }

  bool isRunning() override { return connected_.load() && (owned_.load() || activatable_.load()); }
  bool showsActions() override { return isRunning() && actions_.load(); }

  bool post(const Notification& notification, std::function<void()> onFailure) override {
    if (!isRunning()) return false;
    bool wake = false;
    bool firstRefusal = false;
    bool refused = false;
    {
      MutexLock lock(queueLock_);
      if (outstanding_ >= kMaxOutstanding) {
        refused = true;
        firstRefusal = !refusing_;
        refusing_ = true;
      } else {
        refusing_ = false;
        ++outstanding_;
        wake = waiting_.empty();
        waiting_.push_back(Request{notification, std::move(onFailure)});
      }
    }
    if (firstRefusal) log_.log("The notification server does not keep up; notifications are not posted");
    if (refused) return false;
    if (!wake) return true;
    QMetaObject::invokeMethod(
        context_, [this] { sendWaiting(); }, Qt::QueuedConnection);
    return true;
  }

 private:
  struct Request {
    Notification notification;
    std::function<void()> onFailure;
  };
  // Bus thread only: the server's id of a tag's notification, and the one request that waits
  // while the previous one is unanswered (only the newest is worth sending).
  struct Tagged {
    uint id = 0;
    bool inFlight = false;
    std::optional<Request> next;
  };

  // Bus thread.
  void setUp() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
      connected_.store(true);
      // Watching before asking, so that no change between the two is missed.
      auto* watcher = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, context_);
      QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, context_,
                       [this](const QString&, const QString&, const QString& newOwner) {
                         owned_.store(!newOwner.isEmpty());
                         // Another server: its own capabilities, and none of the old one's ids.
                         actions_.store(false);
                         actionsById_.clear();
                         if (!newOwner.isEmpty()) askCapabilities();
                       });
      auto* listener = new ServerSignals;
      listener->setParent(context_);
      listener->invoked = [this](uint id, const QString& key) { invoked(id, key); };
      listener->closed = [this](uint id) { actionsById_.erase(id); };
      bus.connect(kService, kPath, kService, "ActionInvoked", listener, SLOT(actionInvoked(uint, QString)));
      bus.connect(kService, kPath, kService, "NotificationClosed", listener, SLOT(notificationClosed(uint, uint)));
      QDBusConnectionInterface* daemon = bus.interface();
      QDBusReply<bool> owned = daemon->isServiceRegistered(kService);
      if (owned.isValid() && owned.value()) {
        owned_.store(true);
        askCapabilities(true);
      }
      QDBusReply<QStringList> activatable = daemon->activatableServiceNames();
      activatable_.store(activatable.isValid() && activatable.value().contains(kService));
    }
    MutexLock lock(startLock_.mutex);
    started_ = true;
    startLock_.condition.signal();
  }

  // Bus thread. A server that is there at the start is asked before the first notification
  // (`wait`); a later one without holding the thread.
  void askCapabilities(bool wait = false) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "GetCapabilities");
    call.setAutoStartService(false);
    if (wait) {
      QDBusReply<QStringList> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kCapabilitiesTimeoutMs);
      actions_.store(reply.isValid() && reply.value().contains("actions"));
      return;
    }
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, kCallTimeoutMs), context_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_, [this](QDBusPendingCallWatcher* done) {
      QDBusPendingReply<QStringList> reply = *done;
      actions_.store(!reply.isError() && reply.value().contains("actions"));
      done->deleteLater();
    });
  }

  // Bus thread: the action pressed on one of our notifications (the signal goes to every
  // listener; only an id of ours, still open, is acted on).
  void invoked(uint id, const QString& key) {
    auto it = actionsById_.find(id);
    if (it == actionsById_.end() || !it->second) return;
    auto onAction = it->second;
    onAction(key.toStdString());
  }

  // Bus thread.
  void sendWaiting() {
    for (;;) {
      std::optional<Request> request;
      {
        MutexLock lock(queueLock_);
        if (waiting_.empty()) return;
        request.emplace(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      const std::string& tag = request->notification.replaceTag;
      if (!tag.empty()) {
        Tagged& tagged = tagged_[tag];
        if (tagged.inFlight) {
          if (tagged.next) finished();  // the one it replaces is never sent
          tagged.next = std::move(request);
          continue;
        }
        tagged.inFlight = true;
      }
      send(std::move(*request));
    }
  }

  // Bus thread.
  void send(Request request) {
    const Notification& notification = request.notification;
    QVariantMap hints;
    hints.insert("urgency", QVariant::fromValue<uchar>(urgencyOf(notification.priority)));
    if (!notification.category.empty()) hints.insert("category", QString::fromStdString(notification.category));
    hints.insert("x-pembrix-notification", QString::fromStdString(notification.name));
    hints.insert("desktop-entry", QString("org.pembrix.Vaktor"));
    QStringList actions;
    if (actions_.load()) {
      for (const NotificationAction& action : notification.actions) {
        actions << QString::fromStdString(action.key) << QString::fromStdString(action.label);
      }
    }
    uint replaces = 0;
    if (!notification.replaceTag.empty()) replaces = tagged_[notification.replaceTag].id;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
    call << QString("PembrixVaktor") << replaces << icon_ << QString::fromStdString(notification.title)
         << QString::fromStdString(notification.description) << actions << hints << int(notification.sticky ? 0 : -1);
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, kCallTimeoutMs);
    auto* watcher = new QDBusPendingCallWatcher(pending, context_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_,
                     [this, request = std::move(request)](QDBusPendingCallWatcher* done) {
                       answered(request, *done);
                       done->deleteLater();
                     });
  }

  // Bus thread.
  void answered(const Request& request, QDBusPendingCallWatcher& done) {
    QDBusPendingReply<uint> reply = done;
    const std::string& tag = request.notification.replaceTag;
    if (reply.isError()) {
      log_.log("The notification \"" + request.notification.title + "\" was not posted: " +
               reply.error().name().toStdString() + " " + reply.error().message().toStdString());
      if (request.onFailure) request.onFailure();
    } else {
      if (!tag.empty()) tagged_[tag].id = reply.value();
      // A replacement keeps the id and takes over what its buttons do.
      if (request.notification.onAction && !request.notification.actions.empty()) {
        actionsById_[reply.value()] = request.notification.onAction;
        if (actionsById_.size() > kMaxWithButtons) actionsById_.erase(actionsById_.begin());
      } else {
        actionsById_.erase(reply.value());
      }
    }
    finished();
    if (tag.empty()) return;
    Tagged& tagged = tagged_[tag];
    tagged.inFlight = false;
    if (tagged.next) {
      Request next = std::move(*tagged.next);
      tagged.next.reset();
      tagged.inFlight = true;
      send(std::move(next));
    }
  }

  void finished() {
    MutexLock lock(queueLock_);
    --outstanding_;
  }

  Log& log_;
  const QString icon_;  // the agent's icon: an installed icon name, or a file URI in a build tree
  QThread thread_;
  QObject* context_;  // lives on the bus thread; every slot and watcher hangs on it

  // Written by the bus thread, read by any.
  std::atomic<bool> connected_{false};
  std::atomic<bool> owned_{false};
  std::atomic<bool> activatable_{false};
  std::atomic<bool> actions_{false};  // the server's capabilities list "actions"

  ConditionLock startLock_;
  bool started_ PEMBRIX_GUARDED_BY(startLock_.mutex) = false;

  Mutex queueLock_;
  std::deque<Request> waiting_ PEMBRIX_GUARDED_BY(queueLock_);
  size_t outstanding_ PEMBRIX_GUARDED_BY(queueLock_) = 0;  // waiting, coalesced or unanswered
  bool refusing_ PEMBRIX_GUARDED_BY(queueLock_) = false;   // logged once per spell

  std::map<std::string, Tagged> tagged_;  // bus thread only
  // Bus thread only: what the buttons of each open notification of ours do, by the server's id.
  std::map<uint, std::function<void(const std::string&)>> actionsById_;
};

}  // namespace

std::unique_ptr<NotificationService> makeNotificationService(Log& log, const std::string& icon) {
  return std::make_unique<FreedesktopNotifications>(log, icon);
}

}  // namespace pembrix

#include "Notifications.moc"
