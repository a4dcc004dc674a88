// SPDX-License-Identifier: GPL-2.0-or-later
// The process entry: console output into the scan log, then the application.
#include "controller/PembrixVaktor.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/AgentLock.h"
#include "platform/linux/AgentApplication.h"
#include "platform/linux/LinuxServices.h"
#include "scanner/OutputLines.h"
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
  noteTerminationSignalsEarly();
  Log& log = processLog();
  std::string folder = logFolder();
  std::string logPath = folder + "/pembrix-scan.log";
  std::string error;
  const bool folderMade = createDirectories(folder, 0700);

  // One agent per user: a second start shows the running one and leaves the scan log alone. An
  // agent relaunched by its predecessor (after the logger's repair) waits for it to end.
  bool relaunched = false;
  for (int i = 1; i < argc; ++i) relaunched = relaunched || std::string(argv[i]) == "--relaunched";
  AgentLock agentLock;
  const std::string lockPath = AgentLock::defaultPath();
  switch (agentLock.acquire(lockPath, relaunched, &error)) {
    case AgentLock::Outcome::held: break;
    case AgentLock::Outcome::heldByAnother: {
      std::string why;
      bool shown = askRunningAgentToShowItself(argc, argv, &why);
      log.log("PembrixVaktor already runs for this user (" + safeText(lockPath) + " is locked); " +
              (shown ? std::string("it was asked to show itself") : "it could not be asked to show itself: " + why) +
              "; this start ends");
      return 0;
    }
    case AgentLock::Outcome::interrupted: log.log("Ended while waiting for the earlier PembrixVaktor to end"); return 0;
    case AgentLock::Outcome::failed:
      log.log("Cannot take the lock of one agent per user: " + error + "; starting all the same");
      error.clear();
      break;
  }

  log.log("All console output now going to " + safeText(logPath));
  if (!folderMade || !redirectConsoleTo(logPath, &error)) {
    log.log("Cannot open the scan log " + safeText(logPath) + (error.empty() ? "" : ": " + error) +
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
