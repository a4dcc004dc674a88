// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's scripting entry on the session bus (QtDBus).
#include "platform/Scripting.h"

#include "platform/Log.h"
#include "platform/linux/LinuxServices.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusReply>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QObject>

#include <memory>

namespace pembrix {
namespace {

constexpr const char* kScriptingName = "org.pembrix.Vaktor";
constexpr const char* kScriptingPath = "/org/pembrix/Vaktor";

// The object a script talks to. Its introspection is the agent's scripting definition: the one
// method, and the signals the agent posts on the same interface and path.
class ScriptingObject final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.pembrix.Vaktor")
  Q_CLASSINFO("D-Bus Introspection",
              "  <interface name=\"org.pembrix.Vaktor\">\n"
              "    <method name=\"restartWatchingViaAS\">\n"
              "      <annotation name=\"org.pembrix.Vaktor.Description\""
              " value=\"Restarts watching when the status menu allows a restart now;"
              " answers Restart Requested, or why watching was not restarted\"/>\n"
              "      <arg name=\"answer\" type=\"s\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <method name=\"showStatus\">\n"
              "      <annotation name=\"org.pembrix.Vaktor.Description\""
              " value=\"Shows the running agent and its state in a notification\"/>\n"
              "    </method>\n"
              "    <signal name=\"PembrixVaktorHasQuit\">\n"
              "      <arg name=\"object\" type=\"s\"/>\n"
              "    </signal>\n"
              "    <signal name=\"PembrixShouldOpenPrefs\">\n"
              "      <arg name=\"object\" type=\"s\"/>\n"
              "    </signal>\n"
              "  </interface>\n")

 public:
  ScriptingObject(std::function<std::string()> handler, std::function<void()> show)
      : handler_(std::move(handler)), show_(std::move(show)) {}

 public slots:
  Q_SCRIPTABLE QString restartWatchingViaAS() { return QString::fromStdString(handler_()); }
  Q_SCRIPTABLE void showStatus() {
    if (show_) show_();
  }

 private:
  std::function<std::string()> handler_;
  std::function<void()> show_;
};

class QtScriptingService final : public ScriptingService {
 public:
  explicit QtScriptingService(Log& log) : log_(log) {}

  bool publish(std::function<std::string()> restartWatchingViaAS) override {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      log_.log("No session bus: the scripting entry restartWatchingViaAS is not offered");
      return false;
    }
    object_ = std::make_unique<ScriptingObject>(std::move(restartWatchingViaAS), showStatus_);
    // Only the one scriptable method: no properties, so reading them has no effect.
    if (!bus.registerObject(kScriptingPath, object_.get(), QDBusConnection::ExportScriptableSlots)) {
      log_.log(std::string("Cannot offer the scripting object ") + kScriptingPath + ": " +
               bus.lastError().message().toStdString());
      object_.reset();
      return false;
    }
    // Queued, not refused: an agent relaunched after the logger's repair starts while the old
    // one still holds the name, and takes it over once that one has quit.
    QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        kScriptingName, QDBusConnectionInterface::QueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
      log_.log(std::string("Cannot own the bus name ") + kScriptingName + ": " + reply.error().message().toStdString());
      bus.unregisterObject(kScriptingPath);
      object_.reset();
      return false;
    }
    if (reply.value() == QDBusConnectionInterface::ServiceQueued) {
      log_.log(std::string("Another PembrixVaktor holds the bus name ") + kScriptingName +
               "; this one takes it over when that one quits");
    }
    return true;
  }

  void onShowStatus(std::function<void()> showStatus) override { showStatus_ = std::move(showStatus); }

 private:
  Log& log_;
  std::function<void()> showStatus_;
  std::unique_ptr<ScriptingObject> object_;
};

}  // namespace

bool askRunningAgentToShowItself(int& argc, char** argv, std::string* error) {
  QCoreApplication app(argc, argv);
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    if (error) *error = "no session bus";
    return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kScriptingName, kScriptingPath, kScriptingName, "showStatus");
  QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    if (error) *error = reply.errorMessage().toStdString();
    return false;
  }
  return true;
}

std::unique_ptr<ScriptingService> makeScriptingService(Log& log) { return std::make_unique<QtScriptingService>(log); }

}  // namespace pembrix

#include "ScriptingService.moc"
