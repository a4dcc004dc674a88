// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/FolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace pembrix {
namespace {

FileStamp stampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  stamp.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return stamp;
}

// The kernel's own file systems: nothing a user downloads lands there, and some never end.
bool isPseudoFileSystem(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
    case 0x19800202:  // mqueue
      return true;
    default: return false;
  }
}

// One open folder on the way down.
struct Level {
  DIR* dir = nullptr;
  std::string path;  // ends without "/" except for "/"
  std::uint64_t device = 0, inode = 0;
};

std::string joined(const std::string& folder, const char* name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

std::optional<FileStamp> fileStampOf(const std::string& path) {
  struct stat st {};
  if (fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return stampOf(st);
}

WalkOutcome walkFolder(const std::string& root, const WalkBounds& bounds, FolderVisitor& visitor) {
  WalkOutcome outcome;
  int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootFd < 0) return outcome;
  struct stat rootStat {};
  if (fstat(rootFd, &rootStat) != 0 || isPseudoFileSystem(rootFd)) {
    close(rootFd);
    return outcome;
  }
  DIR* rootDir = fdopendir(rootFd);
  if (!rootDir) {
    close(rootFd);
    return outcome;
  }
  outcome.rootOpened = true;
  std::string rootPath = root;
  while (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();
  std::vector<Level> stack;
  stack.push_back(
      {rootDir, rootPath, static_cast<std::uint64_t>(rootStat.st_dev), static_cast<std::uint64_t>(rootStat.st_ino)});

  while (!stack.empty()) {
    if (outcome.entries >= bounds.maxEntries) {
      outcome.entryBoundHit = true;
      break;
    }
    Level& level = stack.back();
    errno = 0;
    dirent* entry = readdir(level.dir);
    if (!entry) {
      closedir(level.dir);
      stack.pop_back();
      continue;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    ++outcome.entries;
    const int depth = static_cast<int>(stack.size());
    struct stat st {};
    if (fstatat(dirfd(level.dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISREG(st.st_mode)) {
      visitor.regularFile(joined(level.path, name), stampOf(st), depth);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;  // links, devices, sockets, fifos
    std::string path = joined(level.path, name);
    if (depth > bounds.maxDepth) {
      outcome.depthBoundHit = true;
      continue;
    }
    const auto device = static_cast<std::uint64_t>(st.st_dev);
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    bool onTheWay =
        std::any_of(stack.begin(), stack.end(), [&](const Level& l) { return l.device == device && l.inode == inode; });
    if (onTheWay || !visitor.enterFolder(path, stampOf(st), depth)) continue;
    // O_NOFOLLOW: a folder swapped for a link since the fstatat is not followed.
    int fd = openat(dirfd(level.dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      ++outcome.unreadableFolders;
      continue;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || isPseudoFileSystem(fd)) {
      close(fd);
      continue;
    }
    DIR* dir = fdopendir(fd);
    if (!dir) {
      close(fd);
      ++outcome.unreadableFolders;
      continue;
    }
    stack.push_back({dir, std::move(path), device, inode});
  }
  for (Level& level : stack) closedir(level.dir);
  return outcome;
}

}  // namespace pembrix
