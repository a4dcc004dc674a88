// SPDX-License-Identifier: GPL-2.0-or-later
// The watch list as the watcher's filter sees it: one immutable snapshot per start of watching.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pembrix {

class ExclusionPatterns;

struct WatchList {
  // In preference order, "~" expanded and links resolved (the logger reports resolved paths);
  // a folder that does not exist stays as typed.
  std::vector<std::string> watchedFolderList;
  std::map<std::string, bool> checkSubDirs;  // per resolved folder: subfolders watched too
  std::string quarantineDir;                 // "QuarantineFolder", resolved likewise, or ""
  // "ExcludePatterns" as read at the same start of watching; the catch-up walks apply them.
  std::shared_ptr<const ExclusionPatterns> exclusions;
};

}  // namespace pembrix
