// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's own move of an infected file: into the quarantine folder by rename, or into the
// freedesktop Trash with its record. The client only reports; a file it flags as not scanned
// whole ("Heuristics.Limits.Exceeded.…") is never moved. The source is held by its folder and
// checked against what the worker recorded when it took the file (platform/Files.h).
#pragma once

#include "platform/Files.h"

#include <cstddef>
#include <string>

namespace pembrix {

struct MovedFile {
  bool moved = false;
  std::string destination;  // where the file is now, when moved
  std::string error;        // why not, otherwise
};

// Moves the source into `folder` under its own name, or NAME.001, NAME.002, … when that is taken;
// nothing there is ever replaced.
MovedFile moveIntoFolder(const MoveSource& source, const std::string& folder);

// Moves the source into the Trash whose files folder is `filesFolder` (…/Trash/files), with its
// record in …/Trash/info written first, so that a file manager can restore it.
MovedFile moveIntoTrash(const MoveSource& source, const std::string& filesFolder);

// `name` with `suffix` (".001") in at most `limit` bytes: a name too long has its stem cut (never
// inside a UTF-8 character) and marked with "~", its extension kept.
std::string fittedName(const std::string& name, const std::string& suffix, std::size_t limit);

}  // namespace pembrix
