// SPDX-License-Identifier: GPL-2.0-or-later
// The process entry: the scan log on a descriptor of its own, console output into the console
// log, then the application.
#include "controller/PembrixVaktor.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/AgentLock.h"
#include "platform/linux/AgentApplication.h"
#include "platform/linux/CommandLine.h"
#include "platform/linux/LinuxServices.h"
#include "text/SafeText.h"
#include "scanner/PatientScanner.h"
#include "statusmenu/Throbber.h"
#include "watcher/FSEventWatcher.h"

#include <cstdio>

namespace {

const char* const kHelp = R"(Usage: pembrix-vaktor [--help | --version]

The PembrixVaktor agent: scans every file that is written or moved into the watched folders
with ClamAV's clamdscan, writes one line per file to its scan log, and shows its state in the
tray. One agent runs per user; a second start asks the running one to show itself and ends.

  -h, --help     print this help and end
  -v, --version  print the version and end

Files: $XDG_CONFIG_HOME/pembrix/org.pembrix.Vaktor.json and org.pembrix.Pembrix.json (the
preferences), $XDG_STATE_HOME/pembrix/pembrix-scan.log (the scan log) and
PembrixVaktorConsole.log (what Qt and the programs the agent starts print).

Exit status: 0 ended normally or another agent runs; 2 bad usage; other: an error.
See pembrix-vaktor(1).
)";

class AgentRooms final : public pembrix::RoomFactory {
 public:
  std::unique_ptr<pembrix::ScanWorker> makeScanWorker(pembrix::ScanHost& host) override {
    return std::make_unique<pembrix::PatientScanner>(host);
  }
  std::unique_ptr<pembrix::Watcher> makeWatcher() override { return std::make_unique<pembrix::FSEventWatcher>(); }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace pembrix;
  // Before the lock and any bus: --help never shows or starts an agent.
  const CommandLineOutcome commandLine = parseCommandLine(argc, argv, {"pembrix-vaktor", kHelp, true});
  if (commandLine.exitStatus) return *commandLine.exitStatus;
  noteTerminationSignalsEarly();
  Log& log = processLog();
  std::string folder = logFolder();
  std::string logPath = folder + "/pembrix-scan.log";
  std::string consolePath = folder + "/PembrixVaktorConsole.log";
  std::string error;
  const bool folderMade = createDirectories(folder, 0700);

  // One agent per user: a second start shows the running one and leaves the scan log alone. An
  // agent relaunched by its predecessor (after the logger's repair) waits for it to end.
  const bool relaunched = commandLine.relaunched;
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

  log.log("All console output now going to " + safeText(consolePath) + "; the scan log is " + safeText(logPath));
  if (!folderMade || !openLogs(logPath, consolePath, &error)) {
    log.log("Cannot open the scan log " + safeText(logPath) + " and the console log " + safeText(consolePath) +
            (error.empty() ? "" : ": " + error) + "; console output stays here");
  }
  // A journal of its own instead of the system's (a test's, so that its detections stay out of
  // the machine's journal); an empty value sends to none.
  if (const char* journal = getenv("PEMBRIX_JOURNAL_SOCKET")) sendJournalTo(journal);

  AgentApplication application(argc, argv);
  Platform& platform = application.platform();
  Throbber mainMenu(application.statusItem(), platform);
  AgentRooms rooms;
  PembrixVaktor controller(platform, rooms, mainMenu);
  application.setTerminationHandler([&controller] { controller.applicationWillTerminate(); });
  return application.exec([&controller] { controller.applicationDidFinishLaunching(); });
}
