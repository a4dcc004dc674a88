// The watch list as the watcher's filter sees it: one immutable snapshot per start of watching.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pembrix {

struct WatchList {
  std::vector<std::string> watchedFolderList;     // in preference order, "~" expanded
  std::map<std::string, bool> checkSubDirs;       // per folder: subfolders watched too
  std::string quarantineDir;                      // "QuarantineFolder" as stored, or ""
};

}  // namespace pembrix
