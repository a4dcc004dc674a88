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

class QuarantineIndex;

// Where a move is recorded, and the detection that led to it; no index: not recorded.
struct MoveRecord {
  QuarantineIndex* index = nullptr;
  std::string signature;
};

struct MovedFile {
  bool moved = false;
  std::string destination;  // where the file is now, when moved
  std::string error;        // why not, otherwise
};

// Moves the source into `folder` under its own name, or NAME.001, NAME.002, … when that is taken;
// nothing there is ever replaced. The folder is made (0700) when it is missing; the stored file
// is made 0600, so that a quarantined program cannot be run from there.
MovedFile moveIntoFolder(const MoveSource& source, const std::string& folder, const MoveRecord& record = {});

// Where a Trash may lie: anywhere (the workers' home Trash, a copy across file systems), or on
// the source's own file system only (a Trash at the top of a volume, which must not turn out to
// be some other folder when it is opened).
enum class TrashPlace { anywhere, onTheSourcesFileSystem };

// Moves the source into the Trash whose files folder is `filesFolder` (…/Trash/files), with its
// record in …/Trash/info written first, so that a file manager can restore it.
MovedFile moveIntoTrash(const MoveSource& source, const std::string& filesFolder,
                        TrashPlace place = TrashPlace::anywhere, const MoveRecord& record = {});

// The Trash button's move, for the user, of a file the workers reported: into the Trash a file
// manager would choose for it (platform/Mounts.h), checked against what the worker recorded
// when it took the file, as the workers' own moves are.
MovedFile moveIntoUsersTrash(const MoveSource& source, const MoveRecord& record = {});

// `name` with `suffix` (".001") in at most `limit` bytes: a name too long has its stem cut (never
// inside a UTF-8 character) and marked with "~", its extension kept.
std::string fittedName(const std::string& name, const std::string& suffix, std::size_t limit);

}  // namespace pembrix
