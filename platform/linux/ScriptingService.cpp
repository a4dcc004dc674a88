// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's scripting entry on the session bus (QtDBus).
#include "platform/Scripting.h"

#include "platform/Log.h"
#include "platform/linux/LinuxServices.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMetaType>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusReply>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QObject>

#include <unistd.h>

#include <memory>

namespace pembrix {
namespace {

// Also used as the interface name in askRunningAgentToShowItself, so it must equal the one in the
// class info of ScriptingObject.
constexpr const char* kScriptingName = "org.pembrix.Vaktor";
constexpr const char* kScriptingPath = "/org/pembrix/Vaktor";

// Tells one caller, and no one else on the bus, how its request goes. QDBusConnection::send may
// be called from any thread and keeps the order of the calls.
class CallerObserver final : public ScanRequestObserver {
 public:
  CallerObserver(QDBusConnection bus, QString caller) : bus_(std::move(bus)), caller_(std::move(caller)) {}
  void scanResult(std::uint32_t request, const std::string& path, const std::string& line) override {
    send("ScanResult", {QVariant::fromValue(uint(request)), QByteArray(path.data(), qsizetype(path.size())),
                        QByteArray(line.data(), qsizetype(line.size()))});
  }
  void scanProgress(std::uint32_t request, std::uint32_t done, std::uint32_t total) override {
    send("ScanProgress",
         {QVariant::fromValue(uint(request)), QVariant::fromValue(uint(done)), QVariant::fromValue(uint(total))});
  }
  void scanEnded(std::uint32_t request, std::uint32_t clean, std::uint32_t infected,
                 std::uint32_t notScanned) override {
    send("ScanEnded", {QVariant::fromValue(uint(request)), QVariant::fromValue(uint(clean)),
                       QVariant::fromValue(uint(infected)), QVariant::fromValue(uint(notScanned))});
  }

 private:
  void send(const char* name, const QVariantList& arguments) {
    QDBusMessage signal = QDBusMessage::createTargetedSignal(caller_, kScriptingPath, kScriptingName, name);
    signal.setArguments(arguments);
    bus_.send(signal);
  }
  QDBusConnection bus_;
  QString caller_;
};

// The object a script talks to. Its introspection is the agent's scripting definition: the one
// method, and the signals the agent posts on the same interface and path.
class ScriptingObject final : public QObject, protected QDBusContext {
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
              "    <method name=\"ScanPaths\">\n"
              "      <annotation name=\"org.pembrix.Vaktor.Description\""
              " value=\"Scans the files and folders given (absolute paths, as bytes) through the agent's queue;"
              " answers the request's number, which the signals ScanResult, ScanProgress and ScanEnded carry."
              " Callers of the agent's own user only\"/>\n"
              "      <arg name=\"paths\" type=\"aay\" direction=\"in\"/>\n"
              "      <arg name=\"request\" type=\"u\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <method name=\"ListQuarantine\">\n"
              "      <annotation name=\"org.pembrix.Vaktor.Description\""
              " value=\"The files the agent moved into the quarantine or a Trash, oldest first;"
              " paths as bytes. Callers of the agent's own user only\"/>\n"
              "      <arg name=\"ok\" type=\"b\" direction=\"out\"/>\n"
              "      <arg name=\"reason\" type=\"s\" direction=\"out\"/>\n"
              "      <arg name=\"items\" type=\"aa{sv}\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <method name=\"Restore\">\n"
              "      <annotation name=\"org.pembrix.Vaktor.Description\""
              " value=\"Puts a quarantined file back into the folder given (empty: where it was found) with its"
              " mode and mtime, never over an existing file unless overwrite; it is left there by later scans"
              " until its content changes\"/>\n"
              "      <arg name=\"id\" type=\"s\" direction=\"in\"/>\n"
              "      <arg name=\"folder\" type=\"ay\" direction=\"in\"/>\n"
              "      <arg name=\"overwrite\" type=\"b\" direction=\"in\"/>\n"
              "      <arg name=\"done\" type=\"b\" direction=\"out\"/>\n"
              "      <arg name=\"reason\" type=\"s\" direction=\"out\"/>\n"
              "      <arg name=\"path\" type=\"ay\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <method name=\"Delete\">\n"
              "      <arg name=\"id\" type=\"s\" direction=\"in\"/>\n"
              "      <arg name=\"done\" type=\"b\" direction=\"out\"/>\n"
              "      <arg name=\"reason\" type=\"s\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <method name=\"Empty\">\n"
              "      <arg name=\"done\" type=\"b\" direction=\"out\"/>\n"
              "      <arg name=\"reason\" type=\"s\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <method name=\"ListExemptions\">\n"
              "      <arg name=\"ok\" type=\"b\" direction=\"out\"/>\n"
              "      <arg name=\"reason\" type=\"s\" direction=\"out\"/>\n"
              "      <arg name=\"items\" type=\"aa{sv}\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <method name=\"WithdrawExemption\">\n"
              "      <arg name=\"path\" type=\"ay\" direction=\"in\"/>\n"
              "      <arg name=\"done\" type=\"b\" direction=\"out\"/>\n"
              "      <arg name=\"reason\" type=\"s\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <signal name=\"ScanResult\">\n"
              "      <arg name=\"request\" type=\"u\"/>\n"
              "      <arg name=\"path\" type=\"ay\"/>\n"
              "      <arg name=\"line\" type=\"ay\"/>\n"
              "    </signal>\n"
              "    <signal name=\"ScanProgress\">\n"
              "      <arg name=\"request\" type=\"u\"/>\n"
              "      <arg name=\"done\" type=\"u\"/>\n"
              "      <arg name=\"total\" type=\"u\"/>\n"
              "    </signal>\n"
              "    <signal name=\"ScanEnded\">\n"
              "      <arg name=\"request\" type=\"u\"/>\n"
              "      <arg name=\"clean\" type=\"u\"/>\n"
              "      <arg name=\"infected\" type=\"u\"/>\n"
              "      <arg name=\"notScanned\" type=\"u\"/>\n"
              "    </signal>\n"
              "    <signal name=\"PembrixVaktorHasQuit\">\n"
              "      <arg name=\"object\" type=\"s\"/>\n"
              "    </signal>\n"
              "    <signal name=\"PembrixShouldOpenPrefs\">\n"
              "      <arg name=\"object\" type=\"s\"/>\n"
              "    </signal>\n"
              "  </interface>\n")

 public:
  ScriptingObject(std::function<std::string()> handler, std::function<void()> show, ScanPathsHandler scan,
                  QuarantineHandlers quarantine)
      : handler_(std::move(handler)),
        show_(std::move(show)),
        scan_(std::move(scan)),
        quarantine_(std::move(quarantine)) {}

 public slots:
  Q_SCRIPTABLE QString restartWatchingViaAS() { return QString::fromStdString(handler_()); }
  Q_SCRIPTABLE void showStatus() {
    if (show_) show_();
  }
  // Names the files of the caller's choice into the scan log and the caller's signals: only a
  // peer of the agent's own user may ask, as the bus daemon knows it (not as the caller says).
  // The bus method's name is the interface's, so it is not in the C++ style.
  Q_SCRIPTABLE uint ScanPaths(const QList<QByteArray>& paths) {  // NOLINT(readability-identifier-naming)
    const QString caller = message().service();
    if (!callerIsOwnUser("only the agent's own user may ask it to scan")) return 0;
    if (!scan_) {
      sendErrorReply(QDBusError::NotSupported, "this agent cannot scan on request");
      return 0;
    }
    std::vector<std::string> given;
    given.reserve(size_t(paths.size()));
    for (const QByteArray& path : paths) given.push_back(pathOf(path));
    return scan_(std::move(given), std::make_shared<CallerObserver>(connection(), caller));
  }

  // The quarantine holds the user's files: the same callers only.
  Q_SCRIPTABLE bool ListQuarantine(QString& reason,  // NOLINT(readability-identifier-naming)
                                   QList<QVariantMap>& items) {
    if (!callerIsOwnUser("only the agent's own user may see its quarantine")) return false;
    if (!quarantine_.list) return notOffered(reason);
    for (const QuarantineItem& item : quarantine_.list()) {
      items.append({{"id", QString::fromStdString(item.id)},
                    {"place", QString::fromStdString(item.place)},
                    {"originalPath", bytesOf(item.originalPath)},
                    {"storedPath", bytesOf(item.storedPath)},
                    {"signature", QString::fromUtf8(item.signature.data(), qsizetype(item.signature.size()))},
                    {"time", qlonglong(item.time)},
                    {"size", qlonglong(item.size)},
                    {"sha256", QString::fromStdString(item.sha256)},
                    {"mode", uint(item.mode)},
                    {"uid", uint(item.uid)},
                    {"mtime", qlonglong(item.mtime)},
                    {"mayBeFalsePositive", item.mayBeFalsePositive}});
    }
    reason = QString::number(items.size()) + (items.size() == 1 ? " item" : " items");
    return true;
  }
  Q_SCRIPTABLE bool Restore(const QString& id, const QByteArray& folder,  // NOLINT(readability-identifier-naming)
                            bool overwrite, QString& reason, QByteArray& path) {
    if (!callerIsOwnUser("only the agent's own user may restore from its quarantine")) return false;
    if (!quarantine_.restore) return notOffered(reason);
    QuarantineReply reply = quarantine_.restore(id.toStdString(), pathOf(folder), overwrite);
    reason = QString::fromStdString(reply.reason);
    path = bytesOf(reply.path);
    return reply.done;
  }
  Q_SCRIPTABLE bool Delete(const QString& id, QString& reason) {  // NOLINT(readability-identifier-naming)
    if (!callerIsOwnUser("only the agent's own user may delete from its quarantine")) return false;
    if (!quarantine_.remove) return notOffered(reason);
    return told(quarantine_.remove(id.toStdString()), reason);
  }
  Q_SCRIPTABLE bool Empty(QString& reason) {  // NOLINT(readability-identifier-naming)
    if (!callerIsOwnUser("only the agent's own user may empty its quarantine")) return false;
    if (!quarantine_.empty) return notOffered(reason);
    return told(quarantine_.empty(), reason);
  }

  Q_SCRIPTABLE bool ListExemptions(QString& reason,  // NOLINT(readability-identifier-naming)
                                   QList<QVariantMap>& items) {
    if (!callerIsOwnUser("only the agent's own user may see its exemptions")) return false;
    if (!quarantine_.exemptions) return notOffered(reason);
    for (const QuarantineExemptionItem& item : quarantine_.exemptions()) {
      items.append({{"path", bytesOf(item.path)},
                    {"sha256", QString::fromStdString(item.sha256)},
                    {"since", qlonglong(item.since)}});
    }
    reason = QString::number(items.size()) + (items.size() == 1 ? " exemption" : " exemptions");
    return true;
  }
  Q_SCRIPTABLE bool WithdrawExemption(const QByteArray& path,  // NOLINT(readability-identifier-naming)
                                      QString& reason) {
    if (!callerIsOwnUser("only the agent's own user may withdraw its exemptions")) return false;
    if (!quarantine_.withdraw) return notOffered(reason);
    return told(quarantine_.withdraw(pathOf(path)), reason);
  }

 private:
  // The caller's user as the bus daemon knows it (not as the caller says); any other is refused.
  bool callerIsOwnUser(const char* refusal) {
    QDBusReply<uint> uid = connection().interface()->serviceUid(message().service());
    if (uid.isValid() && uid.value() == ::getuid()) return true;
    sendErrorReply(QDBusError::AccessDenied, refusal);
    return false;
  }
  static bool notOffered(QString& reason) {
    reason = "this agent keeps no quarantine";
    return false;
  }
  static bool told(const QuarantineReply& reply, QString& reason) {
    reason = QString::fromStdString(reply.reason);
    return reply.done;
  }
  static QByteArray bytesOf(const std::string& text) { return QByteArray(text.data(), qsizetype(text.size())); }
  // A path's bytes as a caller sent them. A bytestring (GLib's `ay` for names, as gdbus and the
  // GVariant text form write one) ends in one NUL, which is no part of the name; any other NUL
  // stays, and the path is refused with its reason where it is used.
  static std::string pathOf(const QByteArray& bytes) {
    qsizetype size = bytes.size();
    if (size > 0 && bytes[size - 1] == '\0') --size;
    return std::string(bytes.constData(), size_t(size));
  }

  std::function<std::string()> handler_;
  std::function<void()> show_;
  ScanPathsHandler scan_;
  QuarantineHandlers quarantine_;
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
    qDBusRegisterMetaType<QList<QByteArray>>();
    qDBusRegisterMetaType<QList<QVariantMap>>();
    object_ = std::make_unique<ScriptingObject>(std::move(restartWatchingViaAS), showStatus_, scanPaths_, quarantine_);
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
  void onScanPaths(const ScanPathsHandler& scanPaths) override { scanPaths_ = scanPaths; }
  void onQuarantine(const QuarantineHandlers& handlers) override { quarantine_ = handlers; }

 private:
  Log& log_;
  std::function<void()> showStatus_;
  ScanPathsHandler scanPaths_;
  QuarantineHandlers quarantine_;
  std::unique_ptr<ScriptingObject> object_;
};

}  // namespace

// Meant for a process that has no Qt application object yet, since Qt allows one at a time. argc
// is a reference because QCoreApplication keeps using it while it lives.
bool askRunningAgentToShowItself(int& argc, char** argv, std::string* error) {
  QCoreApplication app(argc, argv);
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    if (error) *error = "no session bus";
    return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kScriptingName, kScriptingPath, kScriptingName, "showStatus");
  // Waits up to 5000 milliseconds. A timeout or a name without an owner comes back as an error
  // message, not as an exception.
  QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    if (error) *error = reply.errorMessage().toStdString();
    return false;
  }
  // A reply shows that the slot was run; it comes even when the agent has set no callback to show
  // anything.
  return true;
}

std::unique_ptr<ScriptingService> makeScriptingService(Log& log) { return std::make_unique<QtScriptingService>(log); }

}  // namespace pembrix

#include "ScriptingService.moc"
