// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Workspace.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/linux/AppLauncher.h"
#include "platform/linux/LinuxServices.h"
#include "text/SafeText.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFile>
#include <QStringList>
#include <QUrl>

namespace pembrix {
namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
// The companion's desktop-file id and its executable.
constexpr const char* kCompanionId = "org.pembrix.Pembrix";
constexpr const char* kCompanionExecutable = "pembrix-prefs";

std::string ownExecutable() {
  char buffer[4096] = {};
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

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
  // The companion of this same install (the build tree's for the build's agent), else whichever
  // the desktop file of that id names.
  bool launchApplication(const std::string& id) override {
    if (id == kCompanionId) {
      if (auto companion = executableOfSameInstall(ownExecutable(), kCompanionExecutable, PEMBRIX_BUILD_AGENT,
                                                   PEMBRIX_BUILD_COMPANION)) {
        return launchExecutable(*companion, id, log_);
      }
    }
    return launchDesktopApplication(id, log_);
  }
  bool isApplicationActive(const std::string& id) override { return sessionBusNameHasOwner(id, log_); }

 private:
  Log& log_;
};

}  // namespace

std::unique_ptr<Workspace> makeWorkspace(Log& log) { return std::make_unique<DesktopWorkspace>(log); }

}  // namespace pembrix
