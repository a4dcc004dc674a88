// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Files.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <grp.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pembrix {
namespace {

// A variable set to the empty string counts as unset.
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

// Follows links, so a link whose target is gone answers like a missing path; fileExists, which
// uses lstat, says true for it.
FileInfo fileInfo(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return infoOf(st);
}

EntryKind entryKindOf(const std::string& path, std::string* error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::missing;
    if (error) *error = std::strerror(errno);
    return EntryKind::unreadable;
  }
  if (S_ISREG(st.st_mode)) return EntryKind::regularFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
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

// Works on the text alone. "/a/b/" loses its last slash and gives "/a", "/a" gives "/", and a bare
// name gives an empty string, which writeFileAtomically then takes as ".".
std::string parentPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// This user's name or home folder from the password database, "" when none. Reentrant: the
// mount monitor, the main thread and the schedule thread all ask.
static std::string ownPasswordEntry(bool home) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return "";
  const char* field = home ? found->pw_dir : found->pw_name;
  return field ? field : "";
}

std::vector<std::string> volumesFolders() {
  std::vector<std::string> folders;
  std::string user = envOr("USER", "");
  if (user.empty()) user = ownPasswordEntry(/*home=*/false);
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

// A folder that is there already counts as success, also one that another process made in the
// meantime; a file of that name does not.
bool createDirectory(const std::string& path, unsigned mode) {
  if (mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && fileInfo(path).isDirectory;
}

bool createDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  // Goes through the prefixes from the top: "/a/b" tries "/a" at i = 2 and "/a/b" at i = 4.
  // Starting at 1 passes over the leading slash.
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

FileId idOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Opens the folder `path` from "/" one component at a time, following no link: a component
// that is a link, "." or "..", or not a folder ends the walk. `visit(prefix, fd)` sees every
// folder on the way, "/" first, and may end the walk by answering false.
template <class Visit>
Fd openFolderWithoutLinks(const std::string& path, Visit&& visit) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return Fd();
  }
  Fd fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fd;
  std::string prefix = "/";
  if (!visit(prefix, fd.get())) return Fd();
  for (size_t start = 1; start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") {
      errno = EINVAL;
      return Fd();
    }
    Fd next(openat(fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return next;
    // O_PATH|O_NOFOLLOW would open a final link itself rather than fail.
    struct stat st {};
    if (fstat(next.get(), &st) != 0) return Fd();
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return Fd();
    }
    prefix += (prefix.size() > 1 ? "/" : "") + name;
    fd = std::move(next);
    if (!visit(prefix, fd.get())) return Fd();
  }
  return fd;
}

std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Another file system: a copy that never replaces anything, then the original goes. The source
// is opened by its name in its held folder, never through a link.
MoveResult copyThenUnlink(int fromDir, const std::string& fromName, const FileId& expected, const HeldFolder& into,
                          const std::string& toName, const std::string& from, std::string* error) {
  const std::string to = into.path() + "/" + toName;
  // O_NONBLOCK: a FIFO swapped in must not hold the worker.
  Fd in(openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno == ELOOP || errno == ENOENT) {
      if (error) *error = kChangedAfterScan;
      return MoveResult::changed;
    }
    if (error) *error = failure("open", from);
    return MoveResult::failed;
  }
  struct stat st {};
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || !(idOf(st) == expected)) {
    if (error) *error = kChangedAfterScan;
    return MoveResult::changed;
  }
  Fd out(openat(into.fd(), toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (out.get() < 0) {
    bool taken = errno == EEXIST;
    if (error) *error = failure("open", to);
    return taken ? MoveResult::targetExists : MoveResult::failed;
  }
  auto fail = [&](const char* call, const std::string& path) {
    if (error) *error = failure(call, path);
    out.reset();
    unlinkat(into.fd(), toName.c_str(), 0);
    return MoveResult::failed;
  };
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", from);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail("write", to);
      done += w;
    }
  }
  if (fsync(out.get()) != 0) return fail("fsync", to);
  if (close(out.release()) != 0) return fail("close", to);
  // The name must still be the file copied: only that one goes.
  struct stat now {};
  if (fstatat(fromDir, fromName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !(idOf(now) == expected)) {
    unlinkat(into.fd(), toName.c_str(), 0);
    if (error) *error = kChangedAfterScan;
    return MoveResult::changed;
  }
  if (unlinkat(fromDir, fromName.c_str(), 0) != 0) {
    // The original is still there: the copy would only be a second infected file.
    if (error) *error = failure("unlink", from);
    unlinkat(into.fd(), toName.c_str(), 0);
    return MoveResult::failed;
  }
  return MoveResult::moved;
}

}  // namespace

std::vector<std::optional<PathIdentity>> pathIdentities(const std::vector<std::string>& paths) {
  std::vector<std::optional<PathIdentity>> identities;
  identities.reserve(paths.size());
  std::string heldPath;
  Fd held;
  FileId heldId;
  for (const auto& path : paths) {
    std::string folder = parentPath(path);
    std::string name = lastComponent(path);
    if (path.empty() || path[0] != '/' || folder.empty() || name.empty() || name == "/" || name == "." ||
        name == "..") {
      identities.emplace_back();
      continue;
    }
    if (held.get() < 0 || folder != heldPath) {
      heldPath = folder;
      held = openFolderWithoutLinks(folder, [](const std::string&, int) { return true; });
      struct stat st {};
      if (held.get() >= 0 && fstat(held.get(), &st) == 0) {
        heldId = idOf(st);
      } else {
        held.reset();
      }
    }
    struct stat st {};
    if (held.get() < 0 || fstatat(held.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      identities.emplace_back();
      continue;
    }
    identities.push_back(PathIdentity{idOf(st), heldId});
  }
  return identities;
}

std::optional<PathIdentity> pathIdentity(const std::string& path) { return pathIdentities({path}).front(); }

HeldFolder::HeldFolder(const std::string& path) {
  // The folder is the user's own (the quarantine folder, the Trash): links of the user's making
  // on the way are taken as they stand now, and from then on nothing is followed.
  path_ = resolvedPath(withoutTrailingSlashes(path)).value_or("");
  if (path_.empty()) return;
  fd_ = openFolderWithoutLinks(path_, [](const std::string&, int) { return true; }).release();
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) close(fd_);
}

bool HeldFolder::has(const std::string& name) const {
  struct stat st {};
  return fd_ >= 0 && fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool HeldFolder::remove(const std::string& name) const { return fd_ >= 0 && unlinkat(fd_, name.c_str(), 0) == 0; }

std::optional<FileId> HeldFolder::id() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return std::nullopt;
  return idOf(st);
}

bool HeldFolder::writeNewFile(const std::string& name, const std::string& content, unsigned mode,
                              std::string* error) const {
  if (fd_ < 0) {
    if (error) *error = "the folder " + path_ + " is not open";
    return false;
  }
  // A hidden temporary name, then a rename that never replaces: the record appears whole or not at all.
  static std::atomic<unsigned> counter{0};
  Fd fd;
  std::string temporary;
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    temporary = ".pembrix-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    fd = Fd(openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (fd.get() < 0 && errno != EEXIST) break;
  }
  if (fd.get() < 0) {
    if (error) *error = failure("open", path_ + "/" + name);
    return false;
  }
  auto fail = [&](const char* call) {
    if (error) *error = failure(call, path_ + "/" + name);
    unlinkat(fd_, temporary.c_str(), 0);
    return false;
  };
  if (fchmod(fd.get(), mode & 0777) != 0) return fail("fchmod");
  for (size_t done = 0; done < content.size();) {
    ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (fsync(fd.get()) != 0) return fail("fsync");
  if (renameat2(fd_, temporary.c_str(), fd_, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS) {
    if (linkat(fd_, temporary.c_str(), fd_, name.c_str(), 0) != 0) return fail("link");
    unlinkat(fd_, temporary.c_str(), 0);
    return true;
  }
  return fail("rename");
}

MoveResult moveWithoutReplacing(const MoveSource& from, const HeldFolder& into, const std::string& name,
                                std::string* error) {
  auto changed = [&] {
    if (error) *error = kChangedAfterScan;
    return MoveResult::changed;
  };
  if (!into.isOpen()) {
    if (error) *error = "the folder " + into.path() + " cannot be opened";
    return MoveResult::failed;
  }
  const std::string folder = parentPath(from.path);
  const std::string fileName = lastComponent(from.path);
  const std::string anchor = withoutTrailingSlashes(from.anchor);
  if (folder.empty() || fileName.empty() || fileName == "." || fileName == ".." || fileName == "/") return changed();
  // The anchor must lie on the way, by whole components.
  if (!(folder == anchor || anchor == "/" || folder.rfind(anchor + "/", 0) == 0)) return changed();
  bool anchorSeen = false, anchorMatches = false;
  Fd dir = openFolderWithoutLinks(folder, [&](const std::string& prefix, int fd) {
    if (prefix != anchor) return true;
    anchorSeen = true;
    struct stat st {};
    anchorMatches = fstat(fd, &st) == 0 && idOf(st) == from.anchorId;
    return anchorMatches;
  });
  if (dir.get() < 0 || !anchorSeen || !anchorMatches) return changed();
  struct stat st {};
  if (fstatat(dir.get(), fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return changed();
  if (from.file && !(idOf(st) == *from.file)) return changed();
  if (!S_ISREG(st.st_mode)) {
    // A folder named by a line cut or forged so ("/tmp"), a link, a device: never moved.
    if (error) *error = from.path + " is not a regular file";
    return MoveResult::failed;
  }
  const FileId expected = idOf(st);
  const std::string to = into.path() + "/" + name;

  // After the rename the moved entry must be the file checked: another one swapped in between
  // goes back where it came from.
  auto verifyMoved = [&]() {
    struct stat moved {};
    if (fstatat(into.fd(), name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(moved.st_mode) &&
        idOf(moved) == expected) {
      return MoveResult::moved;
    }
    if (renameat2(into.fd(), name.c_str(), dir.get(), fileName.c_str(), RENAME_NOREPLACE) != 0) {
      if (error) *error = failure("rename back", to);
      return MoveResult::failed;
    }
    return changed();
  };

  if (renameat2(dir.get(), fileName.c_str(), into.fd(), name.c_str(), RENAME_NOREPLACE) == 0) return verifyMoved();
  if (errno == EEXIST) {
    if (error) *error = failure("rename", to);
    return MoveResult::targetExists;
  }
  if (errno == ENOENT) return changed();
  if (errno == EXDEV) return copyThenUnlink(dir.get(), fileName, expected, into, name, from.path, error);
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link never replaces either.
    if (linkat(dir.get(), fileName.c_str(), into.fd(), name.c_str(), 0) == 0) {
      struct stat linked {};
      if (fstatat(into.fd(), name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 || !(idOf(linked) == expected)) {
        unlinkat(into.fd(), name.c_str(), 0);
        return changed();
      }
      if (unlinkat(dir.get(), fileName.c_str(), 0) == 0) return MoveResult::moved;
      if (error) *error = failure("unlink", from.path);
      unlinkat(into.fd(), name.c_str(), 0);
      return MoveResult::failed;
    }
    if (errno == EEXIST) {
      if (error) *error = failure("link", to);
      return MoveResult::targetExists;
    }
    if (errno == ENOENT) return changed();
    if (errno == EXDEV) return copyThenUnlink(dir.get(), fileName, expected, into, name, from.path, error);
  }
  if (error) *error = failure("rename", from.path);
  return MoveResult::failed;
}

// lstat makes a link fail even if it points to such a folder. Others may still read the folder;
// only their write bits count.
bool isPrivateDirectory(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// mkdtemp writes the chosen name into pattern and creates the folder with mode 0700.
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

namespace {

std::optional<std::string> sha256OfFd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xF];
  }
  return text;
}

std::optional<FileFacts> factsOfFd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto hash = sha256OfFd(fd);
  if (!hash) return std::nullopt;
  FileFacts facts;
  facts.size = static_cast<std::int64_t>(st.st_size);
  facts.mode = st.st_mode & 07777;
  facts.uid = st.st_uid;
  facts.gid = st.st_gid;
  facts.mtimeSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  facts.mtimeNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  facts.sha256 = *hash;
  return facts;
}

}  // namespace

std::optional<FileFacts> factsOfSource(const MoveSource& source, std::string* error) {
  const std::string folder = parentPath(source.path), name = lastComponent(source.path);
  Fd dir = openFolderWithoutLinks(folder, [](const std::string&, int) { return true; });
  if (dir.get() < 0) {
    if (error) *error = failure("open", folder);
    return std::nullopt;
  }
  // O_NONBLOCK: a FIFO swapped in must not hold the worker.
  Fd in(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) {
    if (error) {
      *error = errno == ELOOP || errno == ENOENT ? std::string(kChangedAfterScan) : failure("open", source.path);
    }
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || (source.file && !(idOf(st) == *source.file))) {
    if (error) *error = kChangedAfterScan;
    return std::nullopt;
  }
  auto facts = factsOfFd(in.get());
  if (!facts && error) *error = failure("read", source.path);
  return facts;
}

std::optional<std::string> sha256OfFile(const std::string& path) {
  Fd in(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return sha256OfFd(in.get());
}

CopyResult copyBetweenFolders(const HeldFolder& from, const std::string& name, const HeldFolder& into,
                              const std::string& target, const FileFacts& facts, bool replace, std::string* error) {
  const std::string to = into.path() + "/" + target;
  if (!from.isOpen() || !into.isOpen()) {
    if (error) *error = "the folder " + (from.isOpen() ? into.path() : from.path()) + " cannot be opened";
    return CopyResult::failed;
  }
  if (!replace && into.has(target)) {
    if (error) *error = to + " already exists";
    return CopyResult::targetExists;
  }
  Fd in(openat(from.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = failure("open", from.path() + "/" + name);
    return CopyResult::failed;
  }
  static std::atomic<unsigned> counter{0};
  Fd out;
  std::string temporary;
  for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
    temporary = ".pembrix-restore-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    out = Fd(openat(into.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0 && errno != EEXIST) break;
  }
  if (out.get() < 0) {
    if (error) *error = failure("open", to);
    return CopyResult::failed;
  }
  auto fail = [&](const char* call) {
    if (error) *error = failure(call, to);
    out.reset();
    unlinkat(into.fd(), temporary.c_str(), 0);
    return CopyResult::failed;
  };
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read");
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail("write");
      done += w;
    }
  }
  if (fchmod(out.get(), facts.mode & 07777) != 0) return fail("fchmod");
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {static_cast<time_t>(facts.mtimeSeconds), static_cast<long>(facts.mtimeNanoseconds)}};
  if (futimens(out.get(), times) != 0) return fail("futimens");
  if (fsync(out.get()) != 0) return fail("fsync");
  if (close(out.release()) != 0) return fail("close");
  int rc = replace ? renameat(into.fd(), temporary.c_str(), into.fd(), target.c_str())
                   : renameat2(into.fd(), temporary.c_str(), into.fd(), target.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
    rc = linkat(into.fd(), temporary.c_str(), into.fd(), target.c_str(), 0);
    if (rc == 0) unlinkat(into.fd(), temporary.c_str(), 0);
  }
  if (rc != 0) {
    bool taken = errno == EEXIST;
    if (error) *error = taken ? to + " already exists" : failure("rename", to);
    unlinkat(into.fd(), temporary.c_str(), 0);
    return taken ? CopyResult::targetExists : CopyResult::failed;
  }
  return CopyResult::copied;
}

bool setModeIn(const HeldFolder& folder, const std::string& name, unsigned mode) {
  if (!folder.isOpen()) return false;
  Fd file(openat(folder.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A path handle cannot be fchmod'ed; its /proc name can, and it is the object held.
  return chmod(("/proc/self/fd/" + std::to_string(file.get())).c_str(), mode & 07777) == 0;
}

std::optional<std::int64_t> folderChangedAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

bool canWriteIn(const HeldFolder& folder) {
  return folder.isOpen() && faccessat(folder.fd(), ".", W_OK | X_OK, AT_EACCESS) == 0;
}

// An empty file gives an empty string, a failure nullopt; what was read before an error is
// dropped.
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

namespace {

// The password database's entry of `name` (files, LDAP, whatever NSS is set up with), handed to
// `read` while its strings are valid; none when there is no such user.
template <class Read>
auto withUserEntry(const std::string& name, Read&& read) -> std::optional<decltype(read(std::declval<passwd&>()))> {
  std::vector<char> buffer(16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0 || !found) return std::nullopt;
    return read(*found);
  }
}

}  // namespace

std::optional<unsigned> userIdOf(const std::string& name) {
  return withUserEntry(name, [](passwd& entry) { return static_cast<unsigned>(entry.pw_uid); });
}

std::optional<std::string> homeFolderOf(const std::string& name) {
  return withUserEntry(name, [](passwd& entry) { return std::string(entry.pw_dir ? entry.pw_dir : ""); });
}

bool isTrustedEngineUser(unsigned owner, unsigned uid) {
  if (owner == uid || owner == 0) return true;
  const auto clamav = userIdOf("clamav");
  return clamav && owner == *clamav;
}

namespace {

// Whether every member of group `g` is a user the rule trusts: those listed in the group and
// those whose primary group it is. A group write bit is then no more than those users' own.
bool groupHoldsOnlyTrustedUsers(gid_t g, unsigned uid) {
  std::vector<char> buffer(1 << 16);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(g, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  for (char** member = found->gr_mem; member && *member; ++member) {
    const auto memberUid = userIdOf(*member);
    if (!memberUid || !isTrustedEngineUser(*memberUid, uid)) return false;
  }
  // The password database has no lookup by group: walk it, one walk at a time in the process.
  static std::mutex walkLock;
  std::lock_guard<std::mutex> walking(walkLock);
  bool trusted = true;
  setpwent();
  passwd user{};
  passwd* next = nullptr;
  std::vector<char> userBuffer(16384);
  while (getpwent_r(&user, userBuffer.data(), userBuffer.size(), &next) == 0 && next) {
    if (next->pw_gid == g && !isTrustedEngineUser(next->pw_uid, uid)) {
      trusted = false;
      break;
    }
  }
  endpwent();
  return trusted;
}

// One walk from "/" to the socket, lstat by lstat. With `groups` none, a group that may write a
// folder is examined (and, when trusted, added to `learned`); otherwise it must be one of `groups`.
// What the walk ends at: a socket (which may not be made yet) or a file the engine reads.
enum class PathEnd { socket, file };

std::optional<std::string> walkSocketPath(const std::string& socket, unsigned uid, SocketPathIdentity& seen,
                                          const std::vector<unsigned>* groups, PathEnd end = PathEnd::socket) {
  if (socket.empty() || socket[0] != '/' || socket.back() == '/') return "it is not an absolute path";
  std::vector<std::string> left;  // components still to walk, the next one last
  const auto push = [&left](const std::string& path) {
    std::vector<std::string> parts;
    for (size_t at = 0; at < path.size();) {
      size_t slash = path.find('/', at);
      if (slash == std::string::npos) slash = path.size();
      if (slash > at) parts.push_back(path.substr(at, slash - at));
      at = slash + 1;
    }
    left.insert(left.end(), parts.rbegin(), parts.rend());
  };
  push(socket);
  std::vector<std::string> folders{""};  // the folder reached so far, "" for "/"
  const auto here = [&folders] { return folders.back().empty() ? std::string("/") : folders.back(); };
  int links = 0;
  struct stat st {};
  if (lstat("/", &st) != 0) return std::string("the folder / cannot be examined: ") + strerror(errno);
  // Checks that the folder `path` (already lstat'ed into st) lets no one untrusted change its entries.
  const auto folderReason = [&](const std::string& path, bool holdsSocket,
                                const std::string& below) -> std::optional<std::string> {
    seen.entries.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
    if (!isTrustedEngineUser(st.st_uid, uid)) return "the folder " + path + " belongs to another user";
    if (st.st_mode & S_IWOTH) {
      // Others may add entries but not take away another's: sound only for an entry that stays.
      // A socket is made anew at every start of its daemon, and anyone may take the name meanwhile.
      if (!(st.st_mode & S_ISVTX) || holdsSocket) return "others can write the folder " + path;
      struct stat entry {};
      const std::string next = (path == "/" ? "" : path) + "/" + below;
      if (lstat(next.c_str(), &entry) != 0 || !isTrustedEngineUser(entry.st_uid, uid)) {
        return "others can write the sticky folder " + path + " and " + next + " is not of a trusted user";
      }
    }
    if (st.st_mode & S_IWGRP) {
      const unsigned g = static_cast<unsigned>(st.st_gid);
      bool trusted = false;
      if (groups) {
        trusted = std::find(groups->begin(), groups->end(), g) != groups->end();
      } else {
        trusted = std::find(seen.trustedGroups.begin(), seen.trustedGroups.end(), g) != seen.trustedGroups.end() ||
                  groupHoldsOnlyTrustedUsers(st.st_gid, uid);
        if (trusted && std::find(seen.trustedGroups.begin(), seen.trustedGroups.end(), g) == seen.trustedGroups.end()) {
          seen.trustedGroups.push_back(g);
        }
      }
      if (!trusted) return "users of another group can write the folder " + path;
    }
    return std::nullopt;
  };
  while (!left.empty()) {
    const std::string name = left.back();
    left.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    // The folder that holds `name` must keep it as it is.
    const std::string folder = here();
    if (lstat(folder.c_str(), &st) != 0) return "the folder " + folder + " cannot be examined: " + strerror(errno);
    if (auto why = folderReason(folder, left.empty(), name)) return why;
    const std::string path = folders.back() + "/" + name;
    if (lstat(path.c_str(), &st) != 0) {
      // A socket not made yet is judged by its folder; a folder on the way must be there.
      if (errno == ENOENT && left.empty() && end == PathEnd::socket) return std::nullopt;
      return path + " cannot be examined: " + strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (left.empty()) return "it is a link";
      if (!isTrustedEngineUser(st.st_uid, uid)) return "the link " + path + " belongs to another user";
      if (++links > 40) return "too many links on the way to it";
      std::vector<char> target(PATH_MAX + 1);
      ssize_t n = readlink(path.c_str(), target.data(), PATH_MAX);
      if (n <= 0) return "the link " + path + " cannot be read";
      seen.entries.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
      std::string to(target.data(), static_cast<size_t>(n));
      if (to[0] == '/') folders.assign(1, "");
      push(to);
      continue;
    }
    if (left.empty()) {
      if (!isTrustedEngineUser(st.st_uid, uid)) return "it belongs to another user";
      if (end == PathEnd::file) {
        if (!S_ISREG(st.st_mode)) return "it is not a regular file";
        if (st.st_mode & S_IWOTH) return "others can write it";
        const unsigned g = static_cast<unsigned>(st.st_gid);
        const std::vector<unsigned>& known = groups ? *groups : seen.trustedGroups;
        bool trusted = std::find(known.begin(), known.end(), g) != known.end();
        if (!trusted && !groups && groupHoldsOnlyTrustedUsers(st.st_gid, uid)) {
          seen.trustedGroups.push_back(g);
          trusted = true;
        }
        if ((st.st_mode & S_IWGRP) && !trusted) return "users of another group can write it";
      }
      return std::nullopt;
    }
    folders.push_back(path);
  }
  return "it is not an absolute path";
}

}  // namespace

std::optional<std::string> untrustedSocketReason(const std::string& socket, unsigned uid, SocketPathIdentity* seen) {
  SocketPathIdentity walked;
  auto why = walkSocketPath(socket, uid, walked, nullptr);
  if (seen) *seen = std::move(walked);
  return why;
}

std::optional<std::string> socketPathChangedReason(const std::string& socket, unsigned uid,
                                                   const SocketPathIdentity& seen) {
  SocketPathIdentity now;
  if (auto why = walkSocketPath(socket, uid, now, &seen.trustedGroups)) return why;
  if (now.entries != seen.entries) return "a folder on the way to it was replaced since it was examined";
  return std::nullopt;
}

std::optional<std::string> untrustedEngineFileReason(const std::string& file, unsigned uid, SocketPathIdentity* seen) {
  SocketPathIdentity walked;
  auto why = walkSocketPath(file, uid, walked, nullptr, PathEnd::file);
  if (seen) *seen = std::move(walked);
  return why;
}

std::optional<std::string> engineFileChangedReason(const std::string& file, unsigned uid,
                                                   const SocketPathIdentity& seen) {
  SocketPathIdentity now;
  if (auto why = walkSocketPath(file, uid, now, &seen.trustedGroups, PathEnd::file)) return why;
  if (now.entries != seen.entries) return "a folder on the way to it was replaced since it was examined";
  return std::nullopt;
}

std::string homeDirectory() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  std::string fromDatabase = ownPasswordEntry(/*home=*/true);
  return fromDatabase.empty() ? "/" : fromDatabase;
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

// Only the user's own home is expanded; "~name/x" comes back unchanged.
std::string expandTilde(const std::string& path) {
  if (path == "~") return homeDirectory();
  if (path.rfind("~/", 0) == 0) return homeDirectory() + path.substr(1);
  return path;
}

std::string abbreviateWithTilde(const std::string& path) {
  std::string home = homeDirectory();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.size() > 1 && path == home) return "~";
  // The added slash keeps /home/ab from matching the home /home/a. With that home, 7 characters
  // long, /home/a/x becomes "~" and "/x". A home of "/" is never shortened.
  if (home.size() > 1 && path.rfind(home + "/", 0) == 0) return "~" + path.substr(home.size());
  return path;
}

}  // namespace pembrix
