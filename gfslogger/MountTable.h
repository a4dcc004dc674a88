// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pembrix::gfs {

// One line of /proc/self/mountinfo, with its octal escapes undone.
struct MountEntry {
  int mountId = 0;
  std::string root;  // the folder of the file system that is mounted ("/" for all of it)
  std::string mountPoint;
  std::string fsType;
};

// Parses the text of a mountinfo file; lines that are not well formed are left out.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// File systems that hold no user files (kernel interfaces, device nodes), which are not marked.
bool isPseudoFileSystem(std::string_view fsType);

// Reads a mountinfo file from its start; an fd kept open is re-read after each POLLPRI.
std::optional<std::string> readMountInfo(int fd);

}  // namespace pembrix::gfs
