// SPDX-License-Identifier: GPL-2.0-or-later
// Walking a folder tree from folder descriptors (openat/fstatat), never through a symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pembrix {

// What a change leaves on an entry: its identity and its change and modification times.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctimeNs = 0;  // nanoseconds since the epoch
  std::int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The entry at `path` itself (a link is not followed); none when it cannot be queried.
std::optional<FileStamp> fileStampOf(const std::string& path);

class FolderVisitor {
 public:
  virtual ~FolderVisitor() = default;
  // A folder below the root (never a link), `depth` 1 for the root's own subfolders; answers
  // whether to go into it.
  virtual bool enterFolder(const std::string& path, const FileStamp& stamp, int depth) = 0;
  // A regular file (never a link) in the root (depth 1) or below.
  virtual void regularFile(const std::string& path, const FileStamp& stamp, int depth) = 0;
};

struct WalkBounds {
  std::size_t maxEntries = 2'000'000;  // entries looked at, over the whole walk
  // Folder levels below the root. The walk holds a bounded number of descriptors at any depth;
  // a folder whose path would reach PATH_MAX is left out too (no program opens files below it).
  int maxDepth = 1024;
};

struct WalkOutcome {
  bool rootOpened = false;
  std::size_t entries = 0;     // entries looked at
  bool entryBoundHit = false;  // stopped after maxEntries
  bool depthBoundHit = false;  // some folder lay deeper than maxDepth (or PATH_MAX) and was left out
  std::string firstLeftOut;    // the first such folder
  std::size_t unreadableFolders = 0;
};

// Walks the tree below the folder `root` (a link as root is not followed either). Folders on
// other file systems below it are walked too, except the kernel's pseudo file systems (proc,
// sysfs, ...); a folder that is already on the way down (a bind mount of an ancestor) is not
// entered again. Holds at most a few descriptors, whatever the depth.
WalkOutcome walkFolder(const std::string& root, const WalkBounds& bounds, FolderVisitor& visitor);

}  // namespace pembrix
