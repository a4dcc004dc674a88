// SPDX-License-Identifier: GPL-2.0-or-later
#include "gfslogger/MountTable.h"

#include "gfslogger/Diagnostics.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

namespace pembrix::gfs {
namespace {

// mountinfo writes space, tab, line feed and backslash in paths as "\ooo".
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t end = line.find(' ', pos);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > pos) fields.push_back(line.substr(pos, stop - pos));
    pos = stop + 1;
  }
  return fields;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> fields = splitFields(text.substr(pos, end - pos));
    pos = end + 1;

    // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (fields.size() < 6 || separator + 1 >= fields.size()) continue;
    MountEntry entry;
    const auto [ptr, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), entry.mountId);
    if (ec != std::errc() || ptr != fields[0].data() + fields[0].size()) continue;
    entry.root = unescape(fields[3]);
    entry.mountPoint = unescape(fields[4]);
    entry.fsType = unescape(fields[separator + 1]);
    if (!entry.mountPoint.starts_with('/')) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool isPseudoFileSystem(std::string_view fsType) {
  static constexpr std::array<std::string_view, 22> kPseudo = {
      "proc",     "sysfs",      "cgroup",   "cgroup2",  "devpts",    "debugfs",   "tracefs", "securityfs",
      "bpf",      "pstore",     "configfs", "fusectl",  "mqueue",    "hugetlbfs", "autofs",  "binfmt_misc",
      "efivarfs", "rpc_pipefs", "nsfs",     "devtmpfs", "selinuxfs", "nfsd",
  };
  for (std::string_view pseudo : kPseudo) {
    if (fsType == pseudo) return true;
  }
  return false;
}

std::optional<std::string> readMountInfo(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    diagnoseErrno("cannot read the mount table", "lseek", errno);
    return std::nullopt;
  }
  std::string text;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      diagnoseErrno("cannot read the mount table", "read", errno);
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace pembrix::gfs
