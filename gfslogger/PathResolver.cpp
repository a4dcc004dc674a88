// SPDX-License-Identifier: GPL-2.0-or-later
#include "gfslogger/PathResolver.h"

#include "gfslogger/Diagnostics.h"
#include "gfslogger/MountTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pembrix::gfs {
namespace {

Fsid fsidOf(const struct statfs& info) {
  Fsid fsid;
  static_assert(sizeof info.f_fsid == sizeof fsid);
  std::memcpy(fsid.data(), &info.f_fsid, sizeof fsid);
  return fsid;
}

}  // namespace

void PathResolver::refreshMounts() {
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    diagnoseErrno("cannot read the mount table", "open", errno);
    return;
  }
  const std::optional<std::string> text = readMountInfo(fd.get());
  if (!text) return;
  std::map<Fsid, MountRef> mounts;
  for (const MountEntry& entry : parseMountInfo(*text)) {
    if (isPseudoFileSystem(entry.fsType)) continue;
    struct statfs info;
    struct stat st;
    if (::statfs(entry.mountPoint.c_str(), &info) != 0 || ::stat(entry.mountPoint.c_str(), &st) != 0) continue;
    const Fsid fsid = fsidOf(info);
    const bool whole = entry.root == "/";
    auto it = mounts.find(fsid);
    if (it == mounts.end()) {
      mounts.emplace(fsid, MountRef{entry.mountPoint, st.st_dev, whole});
    } else if (whole && !it->second.wholeFileSystem) {
      it->second = MountRef{entry.mountPoint, st.st_dev, whole};
    }
  }
  mounts_ = std::move(mounts);
  unknown_.clear();
  refreshedInBatch_ = true;
}

void PathResolver::beginBatch() { refreshedInBatch_ = false; }

void PathResolver::endBatch() {
  batchMountFds_.clear();
  batchFolders_.clear();
}

int PathResolver::mountFd(const Fsid& fsid) {
  if (auto it = batchMountFds_.find(fsid); it != batchMountFds_.end()) return it->second.get();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = mounts_.find(fsid);
    if (it != mounts_.end()) {
      UniqueFd fd(::open(it->second.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
      // The same device as when the table was read: still that file system (st_dev is
      // far cheaper to ask for than the id, which statfs sums from per-CPU counters).
      struct stat st;
      if (fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_dev == it->second.device) {
        const int raw = fd.get();
        batchMountFds_.emplace(fsid, std::move(fd));
        return raw;
      }
    } else if (unknown_.count(fsid) != 0) {
      return -1;
    }
    // The mount moved or is new to us: look again, at most once per batch.
    if (refreshedInBatch_) break;
    refreshMounts();
  }
  unknown_.insert(fsid);
  mounts_.erase(fsid);
  return -1;
}

namespace {

enum class Told { path, tooLong, not_ };

// The path the kernel has for an open folder.
Told pathOfFd(int fd, std::string& path) {
  std::array<char, 32> link;
  std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
  std::array<char, 4097> target;
  const ssize_t n = ::readlink(link.data(), target.data(), target.size());
  if (n < 0 && errno == ENAMETOOLONG) return Told::tooLong;
  if (n > 0 && static_cast<std::size_t>(n) >= target.size()) return Told::tooLong;
  if (n <= 0 || target[0] != '/') return Told::not_;
  path.assign(target.data(), static_cast<std::size_t>(n));
  return Told::path;
}

}  // namespace

UniqueFd PathResolver::openFolder(int mountFd, std::string_view handle) {
  constexpr std::size_t kMaxHandle = 128;  // MAX_HANDLE_SZ
  union {
    file_handle header;
    std::array<unsigned char, sizeof(file_handle) + kMaxHandle> bytes;
  } buffer;
  if (handle.size() > buffer.bytes.size() || handle.size() < sizeof(file_handle)) return UniqueFd();
  std::memcpy(buffer.bytes.data(), handle.data(), handle.size());

  UniqueFd folder(::open_by_handle_at(mountFd, &buffer.header, O_PATH | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == EPERM && !reportedNoRight_) {
      reportedNoRight_ = true;
      diagnoseErrno("cannot resolve folders of events", "open_by_handle_at", errno);
    }
    return UniqueFd();
  }
  struct stat st;
  if (::fstat(folder.get(), &st) != 0 || st.st_nlink == 0) return UniqueFd();  // removed since the event
  return folder;
}

std::optional<std::string> PathResolver::resolve(int mountFd, std::string_view handle) {
  UniqueFd folder = openFolder(mountFd, handle);
  std::string path;
  if (!folder.valid() || pathOfFd(folder.get(), path) != Told::path) return std::nullopt;
  return path;
}

std::optional<std::string> PathResolver::deepestNameableAncestor(const Fsid& fsid, std::string_view handle) {
  const int fd = mountFd(fsid);
  if (fd < 0) return std::nullopt;
  UniqueFd folder = openFolder(fd, handle);
  if (!folder.valid()) return std::nullopt;
  std::string path;
  if (pathOfFd(folder.get(), path) != Told::tooLong) return std::nullopt;
  // Each step up shortens the path by one name; PATH_MAX bounds the steps.
  for (int step = 0; step < 4096; ++step) {
    UniqueFd parent(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return std::nullopt;
    switch (pathOfFd(parent.get(), path)) {
      case Told::path: return path;
      case Told::not_: return std::nullopt;
      case Told::tooLong: folder = std::move(parent); break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> PathResolver::folderPath(const Fsid& fsid, std::string_view handle) {
  std::string key(reinterpret_cast<const char*>(fsid.data()), fsid.size());
  key.append(handle);
  if (auto it = batchFolders_.find(key); it != batchFolders_.end()) return it->second;
  const int fd = mountFd(fsid);
  std::optional<std::string> path = fd >= 0 ? resolve(fd, handle) : std::nullopt;
  batchFolders_.emplace(std::move(key), path);
  return path;
}

}  // namespace pembrix::gfs
