// The process entry: console output into the scan log, then the application.
#include "controller/PembrixVaktor.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/linux/AgentApplication.h"
#include "scanner/PatientScanner.h"
#include "statusmenu/Throbber.h"
#include "watcher/FSEventWatcher.h"

#include <cstdio>

namespace {

class AgentRooms final : public pembrix::RoomFactory {
 public:
  std::unique_ptr<pembrix::ScanWorker> makeScanWorker(pembrix::PembrixVaktor& controller) override {
    return std::make_unique<pembrix::PatientScanner>(controller);
  }
  std::unique_ptr<pembrix::Watcher> makeWatcher(pembrix::PembrixVaktor&) override {
    return std::make_unique<pembrix::FSEventWatcher>();
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace pembrix;
  Log& log = processLog();
  std::string folder = logFolder();
  std::string logPath = folder + "/pembrix-scan.log";
  log.log("All console output now going to " + logPath);
  std::string error;
  if (!createDirectories(folder, 0700) || !redirectConsoleTo(logPath, &error)) {
    log.log("Cannot open the scan log " + logPath + (error.empty() ? "" : ": " + error) +
            "; console output stays here");
  }

  AgentApplication application(argc, argv);
  Platform& platform = application.platform();
  Throbber mainMenu(application.statusItem(), platform);
  AgentRooms rooms;
  PembrixVaktor controller(platform, rooms, mainMenu);
  application.setTerminationHandler([&controller] { controller.applicationWillTerminate(); });
  return application.exec([&controller] { controller.applicationDidFinishLaunching(); });
}
