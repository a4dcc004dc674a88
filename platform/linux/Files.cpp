// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Files.h"

#include <fcntl.h>
#include <grp.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace pembrix {
namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = getenv(name);
  return value && *value ? std::string(value) : fallback;
}

}  // namespace

namespace {
FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.exists = true;
  info.isDirectory = S_ISDIR(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  return info;
}
}  // namespace

FileInfo fileInfo(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return infoOf(st);
}

// O_PATH: the folder is only a starting point for the lookups, so search permission is all it
// needs, as for stat of the whole path.
OpenFolder::OpenFolder(const std::string& path) : fd_(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) close(fd_);
}

FileInfo OpenFolder::entryInfo(const char* name) const {
  struct stat st {};
  if (fd_ < 0 || fstatat(fd_, name, &st, 0) != 0) return {};
  return infoOf(st);
}

std::optional<std::string> resolvedPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::string parentPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::vector<std::string> volumesFolders() {
  std::vector<std::string> folders;
  std::string user = envOr("USER", "");
  if (user.empty()) {
    if (passwd* pw = getpwuid(getuid())) user = pw->pw_name;
  }
  if (!user.empty()) {
    folders.push_back("/media/" + user);
    folders.push_back("/run/media/" + user);
  }
  folders.push_back("/media");
  folders.push_back("/mnt");
  return folders;
}

bool isVolumeRoot(const std::string& path) {
  std::string parent = parentPath(path);
  bool inVolumesFolder = false;
  for (const auto& folder : volumesFolders()) inVolumesFolder = inVolumesFolder || parent == folder;
  if (!inVolumesFolder) return false;
  struct stat self {
  }, up{};
  if (stat(path.c_str(), &self) != 0 || stat(parent.c_str(), &up) != 0) return false;
  return S_ISDIR(self.st_mode) && self.st_dev != up.st_dev;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool isReadableFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool createDirectory(const std::string& path, unsigned mode) {
  if (mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && fileInfo(path).isDirectory;
}

bool createDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string prefix = path.substr(0, i);
      if (!fileInfo(prefix).isDirectory && !createDirectory(prefix, mode)) return false;
    }
  }
  return true;
}

bool removeFile(const std::string& path) { return unlink(path.c_str()) == 0; }

namespace {

std::string failure(const char* call, const std::string& path) {
  return std::string(call) + "(" + path + "): " + strerror(errno);
}

// Another file system: a copy that never replaces anything, then the original goes.
MoveResult copyThenUnlink(const std::string& from, const std::string& to, std::string* error) {
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    if (error) *error = failure("open", from);
    return MoveResult::failed;
  }
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = from + " is not a regular file";
    close(in);
    return MoveResult::failed;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    bool taken = errno == EEXIST;
    if (error) *error = failure("open", to);
    close(in);
    return taken ? MoveResult::targetExists : MoveResult::failed;
  }
  auto fail = [&](const char* call, const std::string& path) {
    if (error) *error = failure(call, path);
    close(in);
    close(out);
    unlink(to.c_str());
    return MoveResult::failed;
  };
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", from);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail("write", to);
      done += w;
    }
  }
  if (fsync(out) != 0) return fail("fsync", to);
  close(in);
  if (close(out) != 0) {
    if (error) *error = failure("close", to);
    unlink(to.c_str());
    return MoveResult::failed;
  }
  if (unlink(from.c_str()) != 0) {
    // The original is still there: the copy would only be a second infected file.
    if (error) *error = failure("unlink", from);
    unlink(to.c_str());
    return MoveResult::failed;
  }
  return MoveResult::moved;
}

}  // namespace

MoveResult moveWithoutReplacing(const std::string& from, const std::string& to, std::string* error) {
  // Only an infected file is ever moved: a folder named by a scan line (a line cut or forged so
  // that its path is a folder, "/tmp") stays where it is.
  struct stat st {};
  if (lstat(from.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (error) *error = from + " is not a regular file";
    return MoveResult::failed;
  }
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return MoveResult::moved;
  if (errno == EEXIST) {
    if (error) *error = failure("rename", to);
    return MoveResult::targetExists;
  }
  if (errno == EXDEV) return copyThenUnlink(from, to, error);
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link never replaces either.
    if (link(from.c_str(), to.c_str()) == 0) {
      if (unlink(from.c_str()) == 0) return MoveResult::moved;
      if (error) *error = failure("unlink", from);
      unlink(to.c_str());
      return MoveResult::failed;
    }
    if (errno == EEXIST) {
      if (error) *error = failure("link", to);
      return MoveResult::targetExists;
    }
    if (errno == EXDEV) return copyThenUnlink(from, to, error);
  }
  if (error) *error = failure("rename", from);
  return MoveResult::failed;
}

bool isPrivateDirectory(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> makePrivateDirectory(const std::string& prefix, std::string* error) {
  std::string pattern = prefix + "XXXXXX";
  if (!mkdtemp(pattern.data())) {
    if (error) *error = "mkdtemp(" + pattern + "): " + strerror(errno);
    return std::nullopt;
  }
  return pattern;
}

std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::optional<std::string> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode, std::string* error,
                         Durability durability) {
  std::string folder = parentPath(path);
  std::string tmpl = (folder.empty() ? std::string(".") : folder) + "/.pembrix-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "mkostemp(" + tmpl + "): " + strerror(errno);
    return false;
  }
  auto fail = [&](const char* call) {
    if (error) *error = std::string(call) + "(" + name.data() + "): " + strerror(errno);
    close(fd);
    unlink(name.data());
    return false;
  };
  if (fchmod(fd, mode) != 0) return fail("fchmod");
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (durability == Durability::synced && fsync(fd) != 0) return fail("fsync");
  if (close(fd) != 0) {
    if (error) *error = std::string("close: ") + strerror(errno);
    unlink(name.data());
    return false;
  }
  if (rename(name.data(), path.c_str()) != 0) {
    if (error) *error = "rename(" + path + "): " + strerror(errno);
    unlink(name.data());
    return false;
  }
  return true;
}

std::optional<unsigned> userIdOf(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return static_cast<unsigned>(found->pw_uid);
}

std::optional<std::string> untrustedSocketReason(const std::string& socket, unsigned uid) {
  const auto clamavUid = userIdOf("clamav");
  const auto trustedOwner = [&](uid_t owner) {
    return owner == uid || owner == 0 || (clamavUid && owner == *clamavUid);
  };
  std::optional<gid_t> clamavGid;
  if (const group* g = getgrnam("clamav")) clamavGid = g->gr_gid;
  std::optional<gid_t> userGid;
  if (const passwd* pw = getpwuid(uid)) userGid = pw->pw_gid;
  const auto trustedGroup = [&](gid_t g) {
    return g == 0 || (clamavGid && g == *clamavGid) || (userGid && g == *userGid);
  };

  const auto slash = socket.rfind('/');
  if (socket.empty() || socket[0] != '/' || slash == std::string::npos) return "it is not an absolute path";
  const std::string folder = slash == 0 ? "/" : socket.substr(0, slash);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return "its folder " + folder + " cannot be examined: " + strerror(errno);
  if (!trustedOwner(st.st_uid)) return "its folder " + folder + " belongs to another user";
  if (st.st_mode & S_IWOTH) return "others can write its folder " + folder;
  if ((st.st_mode & S_IWGRP) && !trustedGroup(st.st_gid)) return "another group can write its folder " + folder;
  if (lstat(socket.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::string("it cannot be examined: ") + strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (!trustedOwner(st.st_uid)) return "it belongs to another user";
  return std::nullopt;
}

std::string homeDirectory() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

std::optional<std::string> userTemporaryDirectory() {
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* value = getenv(name);
    if (value && *value) return std::string(value);
  }
  return std::nullopt;
}

std::string logFolder() { return envOr("XDG_STATE_HOME", homeDirectory() + "/.local/state") + "/pembrix"; }
std::string configHome() { return envOr("XDG_CONFIG_HOME", homeDirectory() + "/.config"); }
std::string dataHome() { return envOr("XDG_DATA_HOME", homeDirectory() + "/.local/share"); }

std::string expandTilde(const std::string& path) {
  if (path == "~") return homeDirectory();
  if (path.rfind("~/", 0) == 0) return homeDirectory() + path.substr(1);
  return path;
}

std::string abbreviateWithTilde(const std::string& path) {
  std::string home = homeDirectory();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.size() > 1 && path == home) return "~";
  if (home.size() > 1 && path.rfind(home + "/", 0) == 0) return "~" + path.substr(home.size());
  return path;
}

}  // namespace pembrix
