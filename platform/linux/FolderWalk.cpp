// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/FolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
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

// Folders on the way down kept open at most; the ones above are let go and opened again from
// below (".." of the child, its identity checked) when the walk comes back up. So a tree of any
// depth is walked with a bounded number of descriptors.
constexpr std::size_t kOpenLevels = 16;

// One folder on the way down: open (dir), or let go with its remaining names read out.
struct Level {
  DIR* dir = nullptr;
  int fd = -1;                    // while let go and opened again: a plain descriptor
  std::vector<std::string> rest;  // while let go: the names not yet looked at, last first
  std::string path;               // ends without "/" except for "/"
  std::uint64_t device = 0, inode = 0;

  int descriptor() const { return dir ? dirfd(dir) : fd; }
  bool isOpen() const { return dir || fd >= 0; }
  void close() {
    if (dir) closedir(dir);
    if (fd >= 0) ::close(fd);
    dir = nullptr;
    fd = -1;
  }
  // Reads what is left of the folder and lets its descriptor go.
  void letGo() {
    if (dir) {
      std::vector<std::string> names;
      for (dirent* entry = readdir(dir); entry; entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
          names.emplace_back(entry->d_name);
        }
      }
      rest.insert(rest.begin(), names.rbegin(), names.rend());
    }
    close();
  }
  // The next name, or none at the folder's end.
  std::optional<std::string> next() {
    if (dir) {
      for (dirent* entry = readdir(dir); entry; entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
          return std::string(entry->d_name);
        }
      }
      return std::nullopt;
    }
    if (rest.empty()) return std::nullopt;
    std::string name = std::move(rest.back());
    rest.pop_back();
    return name;
  }
};

// `fd` when it is open on the folder of `level`; else it is closed and the answer is -1.
int sameFolder(int fd, const Level& level) {
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == level.device &&
      static_cast<std::uint64_t>(st.st_ino) == level.inode) {
    return fd;
  }
  close(fd);
  return -1;
}

// The folder of stack[index] opened from the root down, name by name, no link followed, each
// step the folder it was on the way down.
int reopenFromTheRoot(const std::vector<Level>& stack, std::size_t index) {
  int fd = sameFolder(open(stack[0].path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), stack[0]);
  for (std::size_t i = 1; fd >= 0 && i <= index; ++i) {
    const std::string& above = stack[i - 1].path;
    std::string name = stack[i].path.substr(above.size() + (above == "/" ? 0 : 1));
    int below = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = sameFolder(below, stack[i]);
  }
  return fd;
}

// The test for a closing slash keeps "/" and "tmp" from giving "//tmp".
std::string joined(const std::string& folder, const char* name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

// Does not follow a link: the stamp is the link's own.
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
  stack.push_back({rootDir,
                   -1,
                   {},
                   rootPath,
                   static_cast<std::uint64_t>(rootStat.st_dev),
                   static_cast<std::uint64_t>(rootStat.st_ino)});
  std::size_t open = 1;
  auto leaveOut = [&](const std::string& path) {
    outcome.depthBoundHit = true;
    if (outcome.firstLeftOut.empty()) outcome.firstLeftOut = path;
  };

  while (!stack.empty()) {
    if (outcome.entries >= bounds.maxEntries) {
      outcome.entryBoundHit = true;
      break;
    }
    Level& level = stack.back();
    std::optional<std::string> next = level.next();
    if (!next) {
      // Back up: a parent that was let go is opened again, from here or else from the root down,
      // and must be the same folder.
      int parentFd = -1;
      if (stack.size() >= 2 && !stack[stack.size() - 2].isOpen()) {
        Level& parent = stack[stack.size() - 2];
        parentFd = sameFolder(openat(level.descriptor(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC), parent);
        if (parentFd < 0) parentFd = reopenFromTheRoot(stack, stack.size() - 2);
        if (parentFd < 0) {
          // Moved away meanwhile: what is left of it is not reached from here.
          ++outcome.unreadableFolders;
          parent.rest.clear();
        }
      }
      level.close();
      --open;
      stack.pop_back();
      if (parentFd >= 0) {
        stack.back().fd = parentFd;
        ++open;
      }
      continue;
    }
    const char* name = next->c_str();
    ++outcome.entries;
    const int depth = static_cast<int>(stack.size());
    if (!level.isOpen()) continue;  // a parent that could not be opened again: its rest is skipped
    struct stat st {};
    if (fstatat(level.descriptor(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISREG(st.st_mode)) {
      visitor.regularFile(joined(level.path, name), stampOf(st), depth);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;  // links, devices, sockets, fifos
    std::string path = joined(level.path, name);
    // No program opens a file below this by name.
    if (depth > bounds.maxDepth || path.size() + 2 >= static_cast<std::size_t>(PATH_MAX)) {
      leaveOut(path);
      continue;
    }
    const auto device = static_cast<std::uint64_t>(st.st_dev);
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    bool onTheWay =
        std::any_of(stack.begin(), stack.end(), [&](const Level& l) { return l.device == device && l.inode == inode; });
    if (onTheWay || !visitor.enterFolder(path, stampOf(st), depth)) continue;
    // O_NOFOLLOW: a folder swapped for a link since the fstatat is not followed.
    int fd = openat(level.descriptor(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      ++outcome.unreadableFolders;
      continue;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || isPseudoFileSystem(fd)) {
      ::close(fd);
      continue;
    }
    DIR* dir = fdopendir(fd);
    if (!dir) {
      ::close(fd);
      ++outcome.unreadableFolders;
      continue;
    }
    stack.push_back({dir, -1, {}, std::move(path), device, inode});
    if (++open > kOpenLevels) {
      for (Level& upper : stack) {
        if (upper.isOpen()) {
          upper.letGo();
          --open;
          break;
        }
      }
    }
  }
  for (Level& level : stack) level.close();
  return outcome;
}

}  // namespace pembrix
