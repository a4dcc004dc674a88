// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's own move of an infected file: into the quarantine folder by rename, or into the
// freedesktop Trash with its record. The client only reports; a file it flags as not scanned
// whole ("Heuristics.Limits.Exceeded.…") is never moved.
#pragma once

#include <string>

namespace pembrix {

struct MovedFile {
  bool moved = false;
  std::string destination;  // where the file is now, when moved
  std::string error;        // why not, otherwise
};

// Moves `path` into `folder` under its own name, or NAME.001, NAME.002, … when that is taken;
// nothing there is ever replaced.
MovedFile moveIntoFolder(const std::string& path, const std::string& folder);

// Moves `path` into the Trash whose files folder is `filesFolder` (…/Trash/files), with its
// record in …/Trash/info written first, so that a file manager can restore it.
MovedFile moveIntoTrash(const std::string& path, const std::string& filesFolder);

}  // namespace pembrix
