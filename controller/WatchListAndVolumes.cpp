// SPDX-License-Identifier: GPL-2.0-or-later
// The watch list from "VaktorFolderArray", the menu's folder items, and new volumes.
#include "controller/PembrixVaktor.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Mounts.h"
#include "platform/Preferences.h"
#include "queue/Dispatcher.h"
#include "text/SafeText.h"
#include "scanner/ExclusionPatterns.h"
#include "watcher/CatchUp.h"
#include "statusmenu/StatusMenu.h"

#include <algorithm>

namespace pembrix {

void PembrixVaktor::populateMenu() {
  vaktorPrefs_.synchronize();
  mainMenu_.clearMenu();
  watchedFolderList_.clear();
  checkSubDirs_.clear();

  // Entries without a "pathName" string are skipped and not announced.
  std::vector<std::pair<std::string, bool>> entries;
  if (auto folders = vaktorPrefs_.object("VaktorFolderArray"); folders && folders->is_array()) {
    for (const auto& entry : *folders) {
      if (!entry.is_object()) continue;
      auto name = entry.find("pathName");
      if (name == entry.end() || !name->is_string()) continue;
      bool subdirs = false;
      if (auto flag = entry.find("WatchSubdirs"); flag != entry.end()) {
        subdirs = PreferenceStore::boolOf(*flag).value_or(false);
      }
      entries.emplace_back(name->get<std::string>(), subdirs);
    }
  }
  mainMenu_.setNumItemsToWatch(static_cast<int>(entries.size()));
  // The logger reports paths with every link resolved, so the filter's snapshot holds the
  // resolved folders; the controller's lists and the menu keep them as the user typed them.
  auto snapshot = std::make_shared<WatchList>();
  if (entries.empty()) {
    warnAboutPreferences(
        "No folder is set to be watched (\"VaktorFolderArray\" is empty or missing); nothing is scanned",
        "No folder is set to be watched");
  }
  for (const auto& [pathName, subdirs] : entries) {
    std::string path = expandTilde(pathName);
    // Watched all the same (a folder that appears later is covered), but said once per reading.
    FileInfo info = fileInfo(path);
    const std::string shown = safeText(path);
    if (!info.exists) {
      warnAboutPreferences("The watched folder " + shown + " does not exist; files appear there only once it is made",
                           "Watched folder " + shown + " does not exist");
    } else if (!info.isDirectory) {
      warnAboutPreferences("The watched folder " + shown + " is a file, not a folder; nothing in it can be watched",
                           "Watched folder " + shown + " is a file, not a folder");
    }
    mainMenu_.addToMenuWithObjectToWatch(path, path);
    addToWatchListWithSubdirs(path, subdirs);
    std::string resolved = resolvedPath(path).value_or(path);
    snapshot->watchedFolderList.push_back(resolved);
    snapshot->checkSubDirs[resolved] = subdirs;
  }
  const std::string& quarantine = quarantineFolderPreference_;
  snapshot->quarantineDir = quarantine.empty() ? quarantine : resolvedPath(quarantine).value_or(quarantine);
  snapshot->exclusions = exclusions_;
  // Folders that join the watch list while a logger watches are looked through for what
  // changed since the watermark.
  if (auto before = getWatchList()) catchUp_->watchListChanged(*before, *snapshot);
  publishWatchList(std::move(snapshot));

  platform_.mounts.observe([this](const std::string& mountPoint) { newVolumeAppeared(mountPoint); });
  observingMounts_ = true;
}

void PembrixVaktor::addToWatchListWithSubdirs(const std::string& path, bool watchSubdirs) {
  watchedFolderList_.push_back(path);
  checkSubDirs_[path] = watchSubdirs;
  mainMenu_.setReady();
}

void PembrixVaktor::newVolumeAppeared(const std::string& mountPoint) {
  auto watched = [&](const std::vector<std::string>& folders) {
    return std::find(folders.begin(), folders.end(), mountPoint) != folders.end();
  };
  auto list = getWatchList();
  if (watched(watchedFolderList_) || (list && watched(list->watchedFolderList))) {
    platform_.log.log(
        "One of the volumes we're supposed to be watching has just appeared, so don't scan it for the time being, just wait for new additions.");
    return;
  }
  if (vaktorPrefs_.boolValue("VaktorScanVolumes").value_or(false)) {
    platform_.log.log(
        "The volume " + safeText(mountPoint) +
        " was just mounted and we're not supposed to be monitoring it for new content, so just scan it immediately.");
    // Listed file by file by the agent, never handed to the client as a folder: the client prints
    // the names it finds raw, and a name with a line feed could pass for another path.
    catchUp_->volumeAppeared(mountPoint);
  }
}

}  // namespace pembrix
