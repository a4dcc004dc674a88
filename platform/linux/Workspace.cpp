// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Workspace.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/linux/AppLauncher.h"
#include "platform/linux/LinuxServices.h"
#include "text/SafeText.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFile>
#include <QStringList>
#include <QUrl>

namespace pembrix {
namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";

QString localPath(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

class DesktopWorkspace final : public Workspace {
 public:
  explicit DesktopWorkspace(Log& log) : log_(log) {}

  bool openPath(const std::string& path) override {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(localPath(path)));
  }

  // The file manager's ShowItems selects the file in its folder; without a file manager on the
  // bus the folder is opened.
  bool revealPath(const std::string& path) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
      QDBusMessage call =
          QDBusMessage::createMethodCall(kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems");
      call << QStringList{QUrl::fromLocalFile(localPath(path)).toString(QUrl::FullyEncoded)} << QString();
      QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
      if (reply.type() == QDBusMessage::ReplyMessage) return true;
      log_.log("The file manager cannot show " + safeText(path) + " (" + safeText(reply.errorName().toStdString()) +
               "); opening its folder");
    }
    return openPath(parentPath(path));
  }

  // The companion by its desktop-file id (GIO); it runs while it owns that id on the session bus.
  bool launchApplication(const std::string& id) override { return launchDesktopApplication(id, log_); }
  bool isApplicationActive(const std::string& id) override { return sessionBusNameHasOwner(id, log_); }

 private:
  Log& log_;
};

}  // namespace

std::unique_ptr<Workspace> makeWorkspace(Log& log) { return std::make_unique<DesktopWorkspace>(log); }

}  // namespace pembrix
