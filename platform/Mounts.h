// SPDX-License-Identifier: GPL-2.0-or-later
// Mounted file systems: newly mounted volumes, and the mount table behind the Trash test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pembrix {

class MountMonitor {
 public:
  virtual ~MountMonitor() = default;
  // User-interface thread. From now on until `stop`, calls `onMount` on the user-interface thread
  // with the mount point of each volume mounted: a new mount point whose parent path is exactly
  // one of the volumes folders (platform/Files.h). Observing again replaces the handler.
  virtual void observe(std::function<void(const std::string& mountPoint)> onMount) = 0;
  // User-interface thread. No handler runs after it returns, also none posted before.
  virtual void stop() = 0;
};

// Whether a path lies inside a freedesktop Trash folder: inside $XDG_DATA_HOME/Trash, or inside
// TOPDIR/.Trash/UID or TOPDIR/.Trash-UID of the mount that holds it. Answers from a cached mount
// table with no file-system access per path. One thread at a time.
class TrashTest {
 public:
  virtual ~TrashTest() = default;
  // Re-reads the mount table when the kernel reported a change since the last reading; one
  // system call otherwise.
  virtual void refresh() = 0;
  virtual bool isTrashedFileAtPath(std::string_view path) const = 0;
};

// The rule of TrashTest for a given table: `dataHomeTrash` is $XDG_DATA_HOME/Trash,
// `mountPoints` every mount point, `uid` the user's id as text.
bool isPathInTrash(std::string_view path, std::string_view dataHomeTrash, const std::vector<std::string>& mountPoints,
                   std::string_view uid);

// The mount points of a /proc/self/mountinfo text, in its order, with "\040"-style escapes
// decoded.
std::vector<std::string> parseMountPoints(std::string_view mountinfo);

// The real Trash test of this process's user, on /proc/self/mountinfo.
std::unique_ptr<TrashTest> makeTrashTest();

// The "files" folder of the freedesktop Trash that the user's own Trash button puts a file of
// the file system `dev` at `path` into, as a file manager chooses it: the home Trash
// ($XDG_DATA_HOME/Trash, made when missing) when it lies on that file system; else, on the
// mount holding `path`, TOPDIR/.Trash/UID where TOPDIR/.Trash is a sticky folder (no link), or
// TOPDIR/.Trash-UID, each made 0700 when missing and taken only as a real folder of the user's
// that no one else can write to. None, with `error`, when the file system has no such Trash: the
// file is not moved off its file system.
std::optional<std::string> trashFilesFolderFor(const std::string& path, std::uint64_t dev, std::string* error);

}  // namespace pembrix
