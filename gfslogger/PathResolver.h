// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "gfslogger/FanotifyEvents.h"
#include "gfslogger/UniqueFd.h"

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pembrix::gfs {

// Turns a folder's file handle into its path. Needs CAP_DAC_READ_SEARCH for open_by_handle_at.
// Mount fds and resolved folders are kept for one batch of events only (what one wake-up
// finds queued): a held fd would make the file system busy and refuse its unmount, and a
// folder may be renamed between batches. Used on the reader's one thread.
class PathResolver {
 public:
  // Re-reads the mount table and the file-system id of every mount in it.
  void refreshMounts();

  void beginBatch();
  void endBatch();

  // The path of the folder, or nothing when it is gone or cannot be reached from here.
  std::optional<std::string> folderPath(const Fsid& fsid, std::string_view handle);

  // For a folder that folderPath could not give because its path is longer than PATH_MAX:
  // its deepest ancestor whose path can be told. Nothing for a folder that is gone.
  std::optional<std::string> deepestNameableAncestor(const Fsid& fsid, std::string_view handle);

 private:
  struct MountRef {
    std::string mountPoint;
    dev_t device = 0;              // st_dev of the mount point when the table was read
    bool wholeFileSystem = false;  // mounted from the file system's root
  };

  int mountFd(const Fsid& fsid);
  UniqueFd openFolder(int mountFd, std::string_view handle);
  std::optional<std::string> resolve(int mountFd, std::string_view handle);

  std::map<Fsid, MountRef> mounts_;
  std::set<Fsid> unknown_;  // ids that no mount had at the last refresh
  bool refreshedInBatch_ = false;
  bool reportedNoRight_ = false;
  std::map<Fsid, UniqueFd> batchMountFds_;
  std::unordered_map<std::string, std::optional<std::string>> batchFolders_;
};

}  // namespace pembrix::gfs
