// SPDX-License-Identifier: GPL-2.0-or-later
#include "scanner/TrashInfo.h"

#include "platform/Clock.h"
#include "platform/Files.h"

#include <cstdint>

namespace pembrix {
namespace {

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string trashInfoPathValue(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string value;
  for (char c : path) {
    auto b = static_cast<std::uint8_t>(c);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '/' || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '!' || c == '*' || c == '\'' || c == '(' || c == ')';
    if (keep) {
      value += c;
    } else {
      value += '%';
      value += hex[b >> 4];
      value += hex[b & 0xF];
    }
  }
  return value;
}

bool writeTrashInfo(const std::string& filesFolder, const std::string& originalPath, const std::string& trashedPath,
                    std::string* error) {
  std::string files = withoutTrailingSlashes(filesFolder);
  // The client names the destination by the real path of its --move folder.
  if (parentPath(trashedPath) != files) {
    auto real = resolvedPath(files);
    if (real && parentPath(trashedPath) == *real) files = *real;
  }
  if (parentPath(trashedPath) != files) {
    if (error) *error = trashedPath + " is not in " + files;
    return false;
  }
  std::string name = trashedPath.substr(files.size() + 1);
  std::string infoFolder = parentPath(files) + "/info";
  if (!createDirectories(infoFolder, 0700)) {
    if (error) *error = "cannot create " + infoFolder;
    return false;
  }
  std::string record = "[Trash Info]\nPath=" + trashInfoPathValue(originalPath) +
                       "\nDeletionDate=" + localTimeStamp("%Y-%m-%dT%H:%M:%S") + "\n";
  return writeFileAtomically(infoFolder + "/" + name + ".trashinfo", record, 0600, error);
}

}  // namespace pembrix
