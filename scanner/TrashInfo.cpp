// SPDX-License-Identifier: GPL-2.0-or-later
#include "scanner/TrashInfo.h"

#include "platform/Clock.h"

#include <cstdint>

namespace pembrix {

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

std::string trashInfoRecord(const std::string& originalPath) {
  return "[Trash Info]\nPath=" + trashInfoPathValue(originalPath) +
         "\nDeletionDate=" + localTimeStamp("%Y-%m-%dT%H:%M:%S") + "\n";
}

}  // namespace pembrix
