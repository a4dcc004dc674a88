// SPDX-License-Identifier: GPL-2.0-or-later
#include "gfslogger/MountMarker.h"

#include "gfslogger/Diagnostics.h"

#include <fcntl.h>
#include <sys/fanotify.h>

#include <cerrno>

namespace pembrix::gfs {

namespace {

std::string mountKey(const MountEntry& entry) {
  return std::to_string(entry.mountId) + '\0' + entry.fsType + '\0' + entry.mountPoint;
}

}  // namespace

bool MountMarker::mark(const MountEntry& entry, bool tell, int& err) {
  const char* path = entry.mountPoint.c_str();
  if (::fanotify_mark(fanotifyFd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM | FAN_MARK_DONT_FOLLOW, kWatchedEvents, AT_FDCWD,
                      path) == 0) {
    return true;
  }
  err = errno;
  if (err != EXDEV) return false;
  // A file system whose mounts differ in id (a btrfs subvolume) takes only mount marks, and
  // those cannot carry moves, of files or folders.
  if (::fanotify_mark(fanotifyFd_, FAN_MARK_ADD | FAN_MARK_MOUNT | FAN_MARK_DONT_FOLLOW, FAN_CLOSE_WRITE, AT_FDCWD,
                      path) == 0) {
    if (tell) {
      diagnose("marked " + entry.mountPoint +
               " as a mount only: files and folders moved into place there are not reported");
    }
    return true;
  }
  err = errno;
  return false;
}

MountMarker::Result MountMarker::markMounts(const std::vector<MountEntry>& table) {
  Result result;
  std::set<std::string> present;
  for (const MountEntry& entry : table) {
    if (isPseudoFileSystem(entry.fsType)) continue;
    const std::string key = mountKey(entry);
    present.insert(key);
    const bool tell = told_.insert(key).second;
    int err = 0;
    if (mark(entry, tell, err)) {
      ++result.marked;
      continue;
    }
    if (err == EPERM) ++result.refused;
    // Mounts that vanished while we looked are no loss.
    if (err != ENOENT && tell) {
      diagnoseErrno("cannot watch " + entry.mountPoint + " (" + entry.fsType + ")", "fanotify_mark", err);
    }
  }
  std::erase_if(told_, [&](const std::string& key) { return present.count(key) == 0; });
  return result;
}

}  // namespace pembrix::gfs
