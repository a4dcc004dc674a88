// SPDX-License-Identifier: GPL-2.0-or-later
// pembrix-prefs: the companion application that edits the preferences PembrixVaktor reads.
#include "tools/pembrix-prefs/CompanionBus.h"
#include "tools/pembrix-prefs/CompanionSettings.h"
#include "tools/pembrix-prefs/PrefsWindow.h"

#include "platform/Preferences.h"
#include "platform/linux/CommandLine.h"

#include <QApplication>

#include <memory>

namespace {

const char* const kHelp = R"(Usage: pembrix-prefs [--help | --version]

The preferences window of PembrixVaktor: the folders to watch, what to leave out, and where
ClamAV is. Once open, a second start shows the open window and ends.

  -h, --help     print this help and end
  -v, --version  print the version and end

File: $XDG_CONFIG_HOME/pembrix/org.pembrix.Pembrix.json (default
~/.config/pembrix/org.pembrix.Pembrix.json).

Exit status: 0 closed normally or shown in the open window; 1 the session bus failed; 2 bad usage.
See pembrix-prefs(1).
)";

}  // namespace

int main(int argc, char** argv) {
  using namespace pembrix::prefs;
  const pembrix::CommandLineOutcome commandLine = pembrix::parseCommandLine(argc, argv, {"pembrix-prefs", kHelp});
  if (commandLine.exitStatus) return *commandLine.exitStatus;
  QApplication app(argc, argv);
  QApplication::setApplicationName("PembrixVaktor Preferences");
  QApplication::setDesktopFileName(pembrix::kCompanionDomain);

  std::unique_ptr<CompanionBus> bus;
  PrefsWindow window(companionDocumentPath(), {});
  window.setAgentRestart([&bus] { return bus ? bus->askAgentToRestart() : RestartAnswer{}; });
  bus = std::make_unique<CompanionBus>([&window] { window.openPrefs(); });
  bus->onOpenQuarantine([&window] { window.openQuarantine(); });
  switch (bus->start()) {
    case CompanionBus::Start::forwarded: return 0;
    case CompanionBus::Start::failed: return 1;
    case CompanionBus::Start::owner:
    case CompanionBus::Start::noBus: break;
  }
  window.openPrefs();
  return QApplication::exec();
}
