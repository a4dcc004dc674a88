// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/pembrix-prefs/CompanionBus.h"

#include "platform/Log.h"
#include "platform/Preferences.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>

namespace pembrix::prefs {
namespace {
constexpr const char* kCompanionPath = "/org/pembrix/Pembrix";
constexpr const char* kAgentInterface = "org.pembrix.Vaktor";
}  // namespace

CompanionBus::CompanionBus(std::function<void()> openWindow, QObject* parent)
    : QObject(parent), openWindow_(std::move(openWindow)) {}

CompanionBus::Start CompanionBus::start() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    processLog().log("No session bus: PembrixVaktor cannot be told to pick up saved preferences");
    return Start::noBus;
  }
  if (!bus.connect(QString(), QString(), kAgentInterface, "PembrixShouldOpenPrefs", this,
                   SLOT(shouldOpenPrefs(QString)))) {
    processLog().log("Cannot observe PembrixShouldOpenPrefs: " + bus.lastError().message().toStdString());
  }
  if (!bus.registerObject(kCompanionPath, this, QDBusConnection::ExportScriptableSlots)) {
    processLog().log("Cannot offer " + std::string(kCompanionPath) + ": " + bus.lastError().message().toStdString());
  }
  if (bus.registerService(kCompanionDomain)) return Start::owner;

  // Another companion runs: it opens its window and this one ends.
  QDBusMessage call = QDBusMessage::createMethodCall(kCompanionDomain, kCompanionPath, kCompanionDomain, "activate");
  QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
  if (reply.type() == QDBusMessage::ReplyMessage) return Start::forwarded;
  processLog().log("Cannot own " + std::string(kCompanionDomain) +
                   " nor reach its owner: " + reply.errorMessage().toStdString());
  return Start::failed;
}

RestartAnswer CompanionBus::askAgentToRestart() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return {RestartAnswer::Kind::failed, "no session bus"};
  QDBusMessage call =
      QDBusMessage::createMethodCall(kAgentInterface, "/org/pembrix/Vaktor", kAgentInterface, "restartWatchingViaAS");
  // Only an agent that runs: the bus must not start one.
  call.setAutoStartService(false);
  QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    return {RestartAnswer::Kind::answered, reply.arguments().first().toString()};
  }
  const QString error = reply.errorName();
  if (error == "org.freedesktop.DBus.Error.ServiceUnknown" || error == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return {RestartAnswer::Kind::noAgent, {}};
  }
  processLog().log("Cannot ask PembrixVaktor to restart: " + reply.errorMessage().toStdString());
  return {RestartAnswer::Kind::failed, reply.errorMessage()};
}

void CompanionBus::activate() {
  processLog().log("Opening the preferences window: the companion was started again");
  // Calling an empty std::function would throw, so a missing callback is passed over.
  if (openWindow_) openWindow_();
}

void CompanionBus::shouldOpenPrefs(const QString& object) {
  if (object == QLatin1String("Quarantine") && openQuarantine_) {
    processLog().log("Opening the Quarantine page: PembrixVaktor asks for it");
    openQuarantine_();
    return;
  }
  processLog().log("Opening the preferences window: PembrixVaktor asks for it");
  if (openWindow_) openWindow_();
}

}  // namespace pembrix::prefs
