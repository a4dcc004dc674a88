// SPDX-License-Identifier: GPL-2.0-or-later
#include "gfslogger/LoggerRepair.h"

#include "gfslogger/UniqueFd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pembrix::gfs {
namespace {

constexpr const char* kCapabilities = "cap_dac_read_search,cap_sys_admin=ep";
// Compared under the mask 07777, so a file left at 04755 by the set-user-ID fallback returns to
// 0755 before capabilities are tried again.
constexpr mode_t kLoggerMode = 0755;
// Only this much of the digest file is looked at; the digest must be its first 64 characters.
constexpr std::size_t kMaxDigestFile = 4096;

struct CapFree {
  void operator()(cap_t caps) const { cap_free(caps); }
};
using Caps = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

RepairOutcome refused(const std::string& why) { return {RepairResult::refused, "refused: " + why}; }

RepairOutcome failed(const std::string& what, int err) {
  return {RepairResult::failed, what + ": " + std::strerror(err)};
}

// Root's, and nobody else may write it: group-writable only for root's group. A sticky bit does
// not help: others could still put a name of their own in place before the file is installed.
bool onlyRootWrites(const struct stat& st) {
  if (st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || st.st_gid == 0;
}

std::optional<std::vector<std::string>> components(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(std::move(part));
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Opens `name` in `folder` as a regular file, not through a link, and checks it the way the
// logger and its digest must be.
std::optional<RepairOutcome> openCheckedFile(int folder, const std::string& name, const std::string& path, UniqueFd& fd,
                                             struct stat& st) {
  fd.reset(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return refused(path + " is a symbolic link");
    return failed("cannot open " + path, errno);
  }
  if (::fstat(fd.get(), &st) != 0) return failed("cannot examine " + path, errno);
  if (!S_ISREG(st.st_mode)) return refused(path + " is not a regular file");
  if (!onlyRootWrites(st)) return refused(path + " is not root's alone (owner, group or others may change it)");
  if (st.st_nlink != 1) return refused(path + " has more than one name");
  return std::nullopt;
}

std::optional<std::string> recordedDigest(int fd) {
  char text[kMaxDigestFile];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || (got += static_cast<std::size_t>(n)) == sizeof text) break;
  }
  std::string_view view(text, got);
  if (view.size() < 64) return std::nullopt;
  std::string digest(view.substr(0, 64));
  for (char& c : digest) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (view.size() > 64 && view[64] != ' ' && view[64] != '\n' && view[64] != '\t') return std::nullopt;
  return digest;
}

bool hasCapabilitiesOf(int fd, cap_t wanted) {
  Caps current(cap_get_fd(fd));
  return current && cap_compare(current.get(), wanted) == 0;
}

}  // namespace

std::string sha256Hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

RepairOutcome repairLogger(const std::string& logger, const std::string& digestFile) {
  const std::optional<std::vector<std::string>> parts = components(logger);
  if (!parts) return refused(logger + " is not a plain absolute path");
  const std::string digestName = parts->back() + ".sha256";
  if (digestFile != logger + ".sha256") return refused("the digest must lie beside the logger as " + digestName);

  // Walk down from "/" one folder at a time, never through a link, checking each folder as it
  // is held open: nobody but root can then rename or replace anything on the way.
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string walked;
  for (std::size_t i = 0;; ++i) {
    struct stat st;
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0) {
      return failed("cannot examine " + (walked.empty() ? "/" : walked), errno);
    }
    if (!S_ISDIR(st.st_mode)) return refused((walked.empty() ? "/" : walked) + " is not a folder");
    if (!onlyRootWrites(st)) {
      return refused((walked.empty() ? "/" : walked) + " is not root's alone (owner, group or others may change it)");
    }
    if (i + 1 == parts->size()) break;
    walked += "/" + (*parts)[i];
    UniqueFd next(::openat(folder.get(), (*parts)[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      struct stat link;
      if (err == ENOTDIR && ::fstatat(folder.get(), (*parts)[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        return refused(walked + " is a symbolic link");
      }
      if (err == ENOTDIR) return refused(walked + " is not a folder");
      return failed("cannot open " + walked, err);
    }
    folder = std::move(next);
  }

  UniqueFd file;
  struct stat st;
  if (auto bad = openCheckedFile(folder.get(), parts->back(), logger, file, st)) return *bad;
  UniqueFd digest;
  struct stat digestStat;
  if (auto bad = openCheckedFile(folder.get(), digestName, digestFile, digest, digestStat)) return *bad;
  const std::optional<std::string> recorded = recordedDigest(digest.get());
  if (!recorded) return refused(digestFile + " holds no SHA-256 digest");
  const std::string actual = sha256Hex(file.get());
  if (actual.empty()) return failed("cannot read " + logger, errno);
  if (actual != *recorded) {
    return refused(logger +
                   " is not the program that was installed (its SHA-256 differs "
                   "from the one in " +
                   digestFile + ")");
  }

  Caps caps(cap_from_text(kCapabilities));
  if (!caps) return failed("cap_from_text", errno);
  // Capabilities, never set-ID bits with them; the set-user-ID fallback only where the file
  // system holds no capabilities. Owner and group are root's already (checked above).
  if ((st.st_mode & 07777) != kLoggerMode && ::fchmod(file.get(), kLoggerMode) != 0) {
    return failed("cannot set the mode of " + logger, errno);
  }
  if (cap_set_fd(file.get(), caps.get()) == 0) {
    if (!hasCapabilitiesOf(file.get(), caps.get())) {
      return {RepairResult::failed, logger + " does not show the capabilities it was given"};
    }
    return {RepairResult::repaired, logger + " has its capabilities " + kCapabilities};
  }
  const int err = errno;
  if (err != ENOTSUP && err != EOPNOTSUPP) return failed("cannot set the capabilities of " + logger, err);
  if (::fchmod(file.get(), S_ISUID | kLoggerMode) != 0) return failed("cannot make " + logger + " set-user-ID", errno);
  return {RepairResult::repaired, logger + " is set-user-ID root: its file system holds no capabilities"};
}

}  // namespace pembrix::gfs
