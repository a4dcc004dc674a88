// SPDX-License-Identifier: GPL-2.0-or-later
// /proc/self/mountinfo as gfslogger and the agent's Trash test read it. Mount points come from
// whoever names a volume (a stick's label), so any bytes. Raw text must not break either
// reader; a table written as the kernel writes it must give both every mount point back.
#include "gfslogger/MountTable.h"
#include "platform/Mounts.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The kernel's escaping of a mountinfo field: space, tab, line feed and backslash as "\ooo".
std::string mangle(const std::string& field) {
  std::string out;
  for (char c : field) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      auto byte = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    } else {
      out += c;
    }
  }
  return out;
}

std::string withoutNul(std::string text) {
  for (char& c : text) {
    if (c == '\0') c = '_';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::string raw = provider.ConsumeRandomLengthString(2048);
  (void)pembrix::gfs::parseMountInfo(raw);
  (void)pembrix::parseMountPoints(raw);

  struct Mount {
    int id;
    std::string root, point, type;
  };
  std::vector<Mount> mounts;
  std::string table;
  while (provider.remaining_bytes() > 0 && mounts.size() < 16) {
    Mount mount;
    mount.id = provider.ConsumeIntegralInRange(1, 1 << 20);
    mount.root = "/" + withoutNul(provider.ConsumeRandomLengthString(64));
    mount.point = "/" + withoutNul(provider.ConsumeRandomLengthString(128));
    mount.type = withoutNul(provider.ConsumeRandomLengthString(16));
    if (mount.type.empty()) mount.type = "ext4";
    bool optional = provider.ConsumeBool();
    table += std::to_string(mount.id) + " 1 8:1 " + mangle(mount.root) + " " + mangle(mount.point) + " rw,relatime" +
             (optional ? " shared:1 master:2" : "") + " - " + mangle(mount.type) + " /dev/sda1 rw\n";
    mounts.push_back(std::move(mount));
  }

  auto entries = pembrix::gfs::parseMountInfo(table);
  auto points = pembrix::parseMountPoints(table);
  if (entries.size() != mounts.size() || points.size() != mounts.size()) std::abort();
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const Mount& mount = mounts[i];
    if (entries[i].mountId != mount.id || entries[i].root != mount.root || entries[i].mountPoint != mount.point ||
        entries[i].fsType != mount.type || points[i] != mount.point)
      std::abort();
  }
  return 0;
}
