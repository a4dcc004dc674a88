// SPDX-License-Identifier: GPL-2.0-or-later
// The controller's side of the catch-up after gaps in watching: what the catch-up thread asks of
// the agent, and the changed paths on their way to the scan queue.
#include "controller/PembrixVaktor.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Mounts.h"
#include "platform/Strings.h"
#include "queue/Dispatcher.h"
#include "scanner/ExclusionPatterns.h"
#include "text/SafeText.h"
#include "statusmenu/StatusMenu.h"
#include "watcher/CatchUp.h"

namespace pembrix {
namespace {

class ControllerCatchUpHost final : public CatchUpHost {
 public:
  explicit ControllerCatchUpHost(PembrixVaktor& controller) : controller_(controller) {}
  Log& log() override { return controller_.platform().log; }
  std::shared_ptr<const WatchList> watchList() override { return controller_.getWatchList(); }
  std::shared_ptr<const ExclusionPatterns> exclusions() override {
    auto list = controller_.getWatchList();
    return list ? list->exclusions : nullptr;
  }
  void queuePath(const std::string& path) override { controller_.theDispatcher().addStringToItemList(path); }
  void tellChangesMissed() override {
    controller_.displayGrowlDialogWithTitleAndDescription(
        kErrorKind,
        controller_.platform().strings.text(
            "CHANGES_MISSED", "Some file changes were missed; PembrixVaktor is checking your watched folders"));
  }
  void checkingFolders(bool running, std::size_t queued) override {
    controller_.mainMenu().setCheckingFolders(running, queued);
  }
  std::unique_ptr<TrashTest> makeTrashTest() override { return ::pembrix::makeTrashTest(); }
  void tellFolderLeftOut(const std::string& folder) override {
    std::string words = controller_.platform().strings.text("FOLDER_LEFT_OUT", "Not checked, too deep: %@");
    if (auto at = words.find("%@"); at != std::string::npos) words.replace(at, 2, safeText(folder));
    controller_.mainMenu().setWalkWarning(words);
    controller_.displayGrowlDialogWithTitleAndDescription(kErrorKind, words);
  }

 private:
  PembrixVaktor& controller_;
};

}  // namespace

std::string PembrixVaktor::watermarkPath() { return logFolder() + "/catch-up-watermark"; }

void PembrixVaktor::makeCatchUp() {
  // Made before the catch-up, which is handed a reference to it.
  catchUpHost_ = std::make_unique<ControllerCatchUpHost>(*this);
  CatchUpOptions options;
  options.watermarkFile = watermarkPath();
  catchUp_ = std::make_unique<CatchUp>(*catchUpHost_, std::move(options));
}

void PembrixVaktor::queueChange(const std::string& path, ReadyWhen when) {
  catchUp_->queued(path);
  theDispatcher_->addStringToItemList(path, when);
}

}  // namespace pembrix
