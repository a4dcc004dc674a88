// SPDX-License-Identifier: GPL-2.0-or-later
// The controller's side of scans on demand: what the requests ask of the agent, and the bus
// method that starts one.
#include "controller/PembrixVaktor.h"

#include "controller/ScanRequests.h"
#include "platform/Application.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Mounts.h"
#include "platform/Scripting.h"
#include "queue/Dispatcher.h"
#include "statusmenu/StatusMenu.h"

namespace pembrix {
namespace {

class ControllerRequestsHost final : public ScanRequestsHost {
 public:
  explicit ControllerRequestsHost(PembrixVaktor& controller) : controller_(controller) {}
  Log& log() override { return controller_.platform().log; }
  void queueReadyNow(const std::vector<std::string>& paths) override {
    controller_.theDispatcher().addStringsToItemList(paths, ReadyWhen::atOnce);
  }
  std::shared_ptr<const ExclusionPatterns> exclusions() override {
    auto list = controller_.getWatchList();
    return list ? list->exclusions : nullptr;
  }
  std::string quarantineFolder() override {
    auto list = controller_.getWatchList();
    return list ? list->quarantineDir : std::string();
  }
  std::unique_ptr<TrashTest> makeTrashTest() override { return ::pembrix::makeTrashTest(); }
  void requestsChanged(bool running, std::uint32_t done, std::uint32_t total) override {
    controller_.mainMenu().setOnDemand(running, done, total);
  }
  void requestEnded(const RequestCounts& counts) override { controller_.onDemandEnded(counts); }

 private:
  PembrixVaktor& controller_;
};

}  // namespace

void PembrixVaktor::makeScanRequests() {
  requestsHost_ = std::make_unique<ControllerRequestsHost>(*this);
  scanRequests_ = std::make_unique<ScanRequests>(*requestsHost_);
}

std::uint32_t PembrixVaktor::scanPaths(std::vector<std::string> paths, std::shared_ptr<ScanRequestObserver> observer) {
  return scanRequests_->scanPaths(std::move(paths), std::move(observer));
}

void PembrixVaktor::onDemandEnded(const RequestCounts& counts) {
  std::uint32_t files = counts.files();
  std::string text = std::to_string(files) + (files == 1 ? " file scanned" : " files scanned");
  if (counts.aborted) text += " before the scan was aborted";
  std::string parts;
  if (counts.infected) parts += std::to_string(counts.infected) + " infected";
  std::uint32_t notScanned = counts.notScanned - counts.excluded;
  if (notScanned) parts += (parts.empty() ? "" : ", ") + std::to_string(notScanned) + " not scanned";
  if (counts.excluded) parts += (parts.empty() ? "" : ", ") + std::to_string(counts.excluded) + " excluded";
  text += parts.empty() ? ": all clean" : ": " + parts;
  displayGrowlDialogWithTitleAndDescription(kOnDemandKind, text, "on-demand");
}

void PembrixVaktor::offerFileManagerScript() {
  // Files reads its scripts only from the user's own folder. Offered once: a script the user
  // removed, or one of the same name the user wrote, is left as it is.
  const std::string marker = logFolder() + "/file-manager-script-offered";
  if (fileExists(marker)) return;
  const std::string name = "Scan with PembrixVaktor";
  const std::string folder = dataHome() + "/nautilus/scripts";
  const std::string script = folder + "/" + name;
  auto text = readFile(platform_.app.resourcesFolder() + "/desktop/" + name);
  if (!text) {
    platform_.log.log("The script \"" + name + "\" for the file manager is missing from the resources");
    return;
  }
  std::string error;
  if (entryKindOf(script) == EntryKind::missing) {
    if (!createDirectories(folder, 0700) || !writeFileAtomically(script, *text, 0755, &error)) {
      platform_.log.log("Cannot write the file manager's script " + script + (error.empty() ? "" : ": " + error));
      return;
    }
  }
  if (!createDirectories(logFolder(), 0700) || !writeFileAtomically(marker, "", 0600, &error)) {
    platform_.log.log("Cannot note that the file manager's script was offered: " + error);
  }
}

}  // namespace pembrix
