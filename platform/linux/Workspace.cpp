#include "platform/Workspace.h"

#include "platform/Files.h"
#include "platform/linux/LinuxServices.h"

#include <QDesktopServices>
#include <QFile>
#include <QUrl>

namespace pembrix {
namespace {

class DesktopWorkspace final : public Workspace {
 public:
  bool openPath(const std::string& path) override {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
  }
  bool revealPath(const std::string& path) override { return openPath(parentPath(path)); }
  bool moveToTrash(const std::string& path) override {
    return QFile::moveToTrash(QString::fromStdString(path));
  }
  // Stand-in until the companion is launched through its desktop file.
  bool launchApplication(const std::string&) override { return false; }
  bool isApplicationActive(const std::string&) override { return false; }
};

}  // namespace

std::unique_ptr<Workspace> makeWorkspace(Log&) { return std::make_unique<DesktopWorkspace>(); }

}  // namespace pembrix
