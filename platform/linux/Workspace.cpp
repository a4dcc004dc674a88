// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Workspace.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/Threads.h"
#include "platform/linux/AppLauncher.h"
#include "platform/linux/LinuxServices.h"
#include "text/SafeText.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace pembrix {
namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";

QString localPath(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

class DesktopWorkspace final : public Workspace {
 public:
  explicit DesktopWorkspace(Log& log) : log_(log) {}

  // Through xdg-open, as the desktop's own programs open files, also where Qt's platform has no
  // such service (offscreen). Its words, and those of the program it starts, go straight into
  // the console log: that program may outlive the agent, and a pipe would break under it. A
  // failure is told there too, stamped and named.
  bool openPath(const std::string& path) override {
    const QString opener = QStandardPaths::findExecutable("xdg-open");
    if (opener.isEmpty() || path.empty() || path[0] != '/') {
      return QDesktopServices::openUrl(QUrl::fromLocalFile(localPath(path)));
    }
    std::shared_ptr<ChildProcess> child = realProcessLauncher().create();
    LaunchError error;
    if (!child->launch(opener.toStdString(), {path}, ChildOutput::inherit, &error)) {
      log_.console("xdg-open", "cannot be started: " + error.words);
      return false;
    }
    Log& log = log_;
    startDetachedThread("xdgOpen", [child, path, &log] {
      const std::string source = "xdg-open[" + std::to_string(child->pid()) + "]";
      const int status = child->waitUntilExit();
      if (status != 0) {
        log.console(source, "could not open " + safeText(path) + " (exit status " + std::to_string(status) + ")");
      }
    });
    return true;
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
