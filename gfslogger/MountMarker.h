// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "gfslogger/MountTable.h"

#include <sys/fanotify.h>

#include <set>
#include <vector>

namespace pembrix::gfs {

// The events every file-system mark asks for: files closed after writing, and entries moved
// into place, folders among them (FAN_ONDIR), so a folder that arrives whole is seen. A folder
// made in place is empty then; what is written into it is told file by file.
inline constexpr unsigned long long kWatchedEvents = FAN_CLOSE_WRITE | FAN_MOVED_TO | FAN_ONDIR;

// Marks the file system of every mount of a table. Needs CAP_SYS_ADMIN (and
// CAP_DAC_READ_SEARCH to reach mount points below folders closed to the real user).
// Every mount is marked again at each change of the table, since the kernel gives a new mount
// the id (and often the device and point) of one just gone: a volume swapped between two reads
// of the table looks the same, but its file system carries no mark yet. Adding a mark that is
// already there changes nothing.
class MountMarker {
 public:
  explicit MountMarker(int fanotifyFd) : fanotifyFd_(fanotifyFd) {}

  struct Result {
    int marked = 0;   // mounts whose file system (or, failing that, the mount) is marked
    int refused = 0;  // fanotify_mark answered EPERM
  };
  // Marks the mounts of this table; each mount's trouble is told once while it stays.
  Result markMounts(const std::vector<MountEntry>& table);

 private:
  bool mark(const MountEntry& entry, bool tell, int& err);

  int fanotifyFd_;
  // The mounts whose trouble (no mark, or a mount mark only) has been told.
  std::set<std::string> told_;
};

}  // namespace pembrix::gfs
