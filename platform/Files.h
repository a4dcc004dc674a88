// SPDX-License-Identifier: GPL-2.0-or-later
// File queries and the places the agent keeps its files (XDG folders).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pembrix {

struct FileInfo {
  bool exists = false;       // something is there, after following a final symbolic link
  bool isDirectory = false;  // after following the link
  std::int64_t size = 0;     // bytes, as the file system reports for the entry
};

// Never throws; a path that cannot be queried counts as missing.
FileInfo fileInfo(const std::string& path);

// What stands at a path itself, a final symbolic link not followed.
enum class EntryKind { missing, regularFile, folder, link, other, unreadable };
// `error` gets the system's words when the entry cannot be looked at (unreadable).
EntryKind entryKindOf(const std::string& path, std::string* error = nullptr);

// A folder opened for measuring the entries in it by name, so that a pass over many files of
// one folder resolves the folder's path once. Closed with the object.
class OpenFolder {
 public:
  explicit OpenFolder(const std::string& path);
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  bool isOpen() const { return fd_ >= 0; }
  // What fileInfo gives for the folder's path, a slash and `name`; never throws.
  FileInfo entryInfo(const char* name) const;

 private:
  int fd_ = -1;
};

// A mount point whose parent path is exactly one of the volumes folders.
bool isVolumeRoot(const std::string& path);
// The volumes folders: /media/$USER, /run/media/$USER, /media, /mnt.
std::vector<std::string> volumesFolders();

// The path with its last component removed, trailing slashes ignored ("/" for "/x").
std::string parentPath(const std::string& path);

// The absolute path with every symbolic link, "." and ".." resolved (realpath); none when some
// component is missing or cannot be searched.
std::optional<std::string> resolvedPath(const std::string& path);

bool fileExists(const std::string& path);
bool isReadableFile(const std::string& path);
// One level; mode applies to the new directory. Answers whether a directory is there afterwards.
bool createDirectory(const std::string& path, unsigned mode);
// Creates every missing level with `mode`.
bool createDirectories(const std::string& path, unsigned mode);
bool removeFile(const std::string& path);
// The identity of a file-system object: a name swapped for another object changes it.
struct FileId {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const FileId&) const = default;
};
// What stood at an absolute path when a worker took it: the entry itself (a final link is not
// followed) and the folder holding it, both reached from "/" one component at a time without
// following any link. None when a folder on the way is a link, a "." or "..", or cannot be opened.
struct PathIdentity {
  FileId self, parent;
};
std::optional<PathIdentity> pathIdentity(const std::string& path);
// The same for many paths; folders shared by consecutive paths are opened once.
std::vector<std::optional<PathIdentity>> pathIdentities(const std::vector<std::string>& paths);

// A folder opened from "/" one component at a time without following a link (the path is
// resolved first, so links of the user's own making in the way are fine): moves into it go
// through the handle, so that a folder swapped afterwards cannot redirect them.
class HeldFolder {
 public:
  explicit HeldFolder(const std::string& path);
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  bool isOpen() const { return fd_ >= 0; }
  // The resolved path the handle was opened at.
  const std::string& path() const { return path_; }
  // Something (a link included) stands at `name` in the folder.
  bool has(const std::string& name) const;
  // Writes a new file `name` (a temporary file, then a rename that never replaces); false when
  // the name is taken or the write fails, `error` set.
  [[nodiscard]] bool writeNewFile(const std::string& name, const std::string& content, unsigned mode,
                                  std::string* error) const;
  bool remove(const std::string& name) const;
  // What the handle holds; none when it is not open.
  std::optional<FileId> id() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// An infected file to move, and what must still hold at move time: the folder `anchor` (the
// file's own folder, or a listed folder above it) is the object recorded as `anchorId`, and the
// file is a regular file, the recorded `file` when one was recorded.
struct MoveSource {
  std::string path;  // absolute
  std::string anchor;
  FileId anchorId;
  std::optional<FileId> file;
};

// Moves the source into `into` as `name` without ever replacing anything there (a rename, a link
// and unlink, or a copy and unlink across file systems), through a handle of the source's folder
// opened without following links. `changed`: the source is not what was recorded, nothing moved.
// `targetExists` tells a taken name from other failures.
enum class MoveResult { moved, targetExists, changed, failed };
MoveResult moveWithoutReplacing(const MoveSource& from, const HeldFolder& into, const std::string& name,
                                std::string* error);
// The text every move that finds its source changed gives.
inline constexpr const char* kChangedAfterScan = "it changed after it was scanned";

// What the quarantine's index keeps of a file, read before it is moved.
struct FileFacts {
  std::int64_t size = 0;
  unsigned mode = 0;  // permission bits (07777)
  unsigned uid = 0, gid = 0;
  std::int64_t mtimeSeconds = 0;
  std::int64_t mtimeNanoseconds = 0;
  std::string sha256;  // lower-case hex
};
// The facts of the source, read through its folder opened without following a link; none (and
// `error`) when it is not a regular file or not the one recorded.
std::optional<FileFacts> factsOfSource(const MoveSource& source, std::string* error);
// The SHA-256 (lower-case hex) of the regular file at `path`, a final link not followed; none
// when it cannot be read.
std::optional<std::string> sha256OfFile(const std::string& path);
// Copies the regular file `name` of `from` into `into` as `target` with the mode and mtime given,
// through a temporary file and a rename that replaces only when `replace` says so.
// `targetExists`: the name is taken and `replace` is false.
enum class CopyResult { copied, targetExists, failed };
CopyResult copyBetweenFolders(const HeldFolder& from, const std::string& name, const HeldFolder& into,
                              const std::string& target, const FileFacts& facts, bool replace, std::string* error);
// Sets the permission bits of the entry `name` of the folder (a link is never followed).
bool setModeIn(const HeldFolder& folder, const std::string& name, unsigned mode);
// The user may create entries in the folder.
bool canWriteIn(const HeldFolder& folder);
// When the folder at `path` last had an entry added, removed or renamed (its mtime, seconds
// since the epoch); none when it is not a folder (a final link is not followed).
std::optional<std::int64_t> folderChangedAt(const std::string& path);

// A real directory (not a link) of this user that no one else can write to.
bool isPrivateDirectory(const std::string& path);
// A new directory `prefix` + six random characters, mode 0700 (mkdtemp).
std::optional<std::string> makePrivateDirectory(const std::string& prefix, std::string* error);
// Entry names, "." and ".." left out; empty when the folder cannot be read.
std::vector<std::string> directoryEntries(const std::string& path);
std::optional<std::string> readFile(const std::string& path);
// Writes through a temporary file in the same folder and rename(2); mode for the new file.
// `durability` says whether the content must reach the disk before the rename (fsync), as a
// record read again after a crash must; a file that is read at once and written anew each time need not.
enum class Durability { synced, transient };
[[nodiscard]] bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode,
                                       std::string* error, Durability durability = Durability::synced);

// The user ID of the user `name` in the password database; none when there is no such user.
std::optional<unsigned> userIdOf(const std::string& name);
// The home folder of the user `name` in the password database; none when there is no such user.
std::optional<std::string> homeFolderOf(const std::string& name);

// The user `owner` is one the user `uid` may let see its files through a clamd: itself, root or clamav.
bool isTrustedEngineUser(unsigned owner, unsigned uid);

// What the trust rule saw on the way to a socket: the identity (device, inode) of every folder
// and link from "/" down, in order, and the groups it found to hold trusted users only.
struct SocketPathIdentity {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  std::vector<unsigned> trustedGroups;
};

// Why the clamd socket at `socket` must not be used by the user `uid`, or none when it may. Every
// folder from "/" to it must belong to that user, root or clamav and let no one else change its
// entries: not writable by others (a sticky one only where the entry below it is of a trusted
// user, and never the socket's own folder: the daemon makes its socket anew at each start) nor
// by a group with any other member. A link on the way is followed when a trusted user owns it;
// the socket itself must not be a link and must belong to a trusted user. Its mode does not
// matter (Debian's is 0666 in a folder clamav owns); a socket not made yet is judged by its
// folder. `seen` receives what was examined. Any thread (it walks the password database).
std::optional<std::string> untrustedSocketReason(const std::string& socket, unsigned uid,
                                                 SocketPathIdentity* seen = nullptr);
// The same rule again with lstat only, for the groups found then, and every folder and link
// still the one `seen` recorded: a folder renamed away and replaced is caught. Any thread.
std::optional<std::string> socketPathChangedReason(const std::string& socket, unsigned uid,
                                                   const SocketPathIdentity& seen);
// The same for a file the engine's programs read (clamd.conf, which names the socket): the same
// folders, and the file itself a regular one of a trusted user that no one else can write.
std::optional<std::string> untrustedEngineFileReason(const std::string& file, unsigned uid,
                                                     SocketPathIdentity* seen = nullptr);
std::optional<std::string> engineFileChangedReason(const std::string& file, unsigned uid,
                                                   const SocketPathIdentity& seen);

// $HOME, else the password database.
std::string homeDirectory();
// $TMPDIR when set, else $XDG_RUNTIME_DIR, else none.
std::optional<std::string> userTemporaryDirectory();
// $XDG_STATE_HOME/pembrix (default ~/.local/state/pembrix): the log folder.
std::string logFolder();
// $XDG_CONFIG_HOME (default ~/.config).
std::string configHome();
// $XDG_DATA_HOME (default ~/.local/share).
std::string dataHome();
// A leading "~" stands for the home directory.
std::string expandTilde(const std::string& path);
// A path inside the home directory as "~" and the rest.
std::string abbreviateWithTilde(const std::string& path);

}  // namespace pembrix
