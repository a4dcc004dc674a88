// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Workspace.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/Threads.h"
#include "platform/linux/AppLauncher.h"
#include "platform/linux/LinuxServices.h"
#include "text/SafeText.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace pembrix {
namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
// A file manager started by the call may take a while to come up; the answer is waited for
// without blocking anyone.
constexpr int kShowTimeoutMs = 25000;
constexpr size_t kMaxFoldersOpened = 3;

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

  // One ShowItems for all the files, answered later: a file manager that is slow to answer
  // never holds the user-interface thread. Without one on the bus, their folders are opened.
  void revealPaths(const std::vector<std::string>& paths) override {
    if (paths.empty()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      openFolders(paths);
      return;
    }
    QStringList uris;
    for (const std::string& path : paths) uris << QUrl::fromLocalFile(localPath(path)).toString(QUrl::FullyEncoded);
    QDBusMessage call =
        QDBusMessage::createMethodCall(kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems");
    call << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [this, paths](QDBusPendingCallWatcher* done) {
      done->deleteLater();
      QDBusPendingReply<> reply = *done;
      if (!reply.isError()) return;
      log_.log("The file manager cannot show " + safeText(paths.front()) +
               (paths.size() > 1 ? " and " + std::to_string(paths.size() - 1) + " more" : std::string()) + " (" +
               safeText(reply.error().name().toStdString()) + "); opening their folders");
      openFolders(paths);
    });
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
  // Each folder once, and only a few: a press on many files must not open a window per file.
  void openFolders(const std::vector<std::string>& paths) {
    std::vector<std::string> folders;
    for (const std::string& path : paths) {
      std::string folder = parentPath(path);
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    if (folders.size() > kMaxFoldersOpened) folders.resize(kMaxFoldersOpened);
    for (const std::string& folder : folders) openPath(folder);
  }

  Log& log_;
};

}  // namespace

std::unique_ptr<Workspace> makeWorkspace(Log& log) { return std::make_unique<DesktopWorkspace>(log); }

}  // namespace pembrix
