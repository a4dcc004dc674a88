// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/pembrix-prefs/Autostart.h"

#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pembrix::prefs {
namespace {

constexpr const char* kEntryName = "/autostart/org.pembrix.Vaktor.desktop";

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The entry's key in its [Desktop Entry] group, or "".
std::string valueOf(const std::string& entry, const std::string& key) {
  std::ifstream in(entry);
  bool inGroup = false;
  std::string found;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (inGroup && line.rfind(key + "=", 0) == 0) found = line.substr(key.size() + 1);
  }
  return found;
}

// An entry the session skips: hidden, or switched off the GNOME way.
bool switchedOff(const std::string& entry) {
  return valueOf(entry, "Hidden") == "true" || valueOf(entry, "X-GNOME-Autostart-enabled") == "false";
}

// The Exec value for `program`: quoted as the desktop entry format asks when it holds anything
// but plain path characters.
std::string execValue(const std::string& program) {
  if (program.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-") ==
      std::string::npos) {
    return program;
  }
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  // The value is a string of the entry format too, which escapes each backslash once more.
  std::string escaped;
  for (char c : quoted) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return escaped;
}

bool writeEntry(const std::string& path, const std::string& text, std::string* error) {
  if (!createDirectories(parentPath(path), 0700) && !fileInfo(parentPath(path)).isDirectory) {
    *error = "cannot make the folder " + parentPath(path) + ": " + std::strerror(errno);
    return false;
  }
  const std::string temporary = path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = (fd >= 0 && close(fd) == 0) && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::string ownExecutable() {
  char buffer[4096] = {};
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

AutostartPlaces autostartPlaces() {
  AutostartPlaces places;
  places.userEntry = configHome() + kEntryName;
  const char* dirs = getenv("XDG_CONFIG_DIRS");
  std::stringstream list(dirs && *dirs ? dirs : "/etc/xdg");
  for (std::string dir; std::getline(list, dir, ':');) {
    if (!dir.empty() && dir[0] == '/') places.systemEntries.push_back(dir + kEntryName);
  }
  const std::string companion = ownExecutable();
  const std::string beside = parentPath(companion) + "/pembrix-vaktor";
#ifdef PEMBRIX_BUILD_COMPANION
  if (companion == PEMBRIX_BUILD_COMPANION || resolvedPath(PEMBRIX_BUILD_COMPANION) == companion) {
    places.agent = PEMBRIX_BUILD_AGENT;
    return places;
  }
#endif
  places.agent = access(beside.c_str(), X_OK) == 0 ? beside : "pembrix-vaktor";
  return places;
}

bool startsAtLogin(const AutostartPlaces& places) {
  if (exists(places.userEntry)) return !switchedOff(places.userEntry);
  // The first system entry of that name is the one the session reads.
  for (const auto& entry : places.systemEntries) {
    if (exists(entry)) return !switchedOff(entry);
  }
  return false;
}

bool setStartAtLogin(const AutostartPlaces& places, bool on, std::string* error) {
  bool systemEntry = false;
  for (const auto& entry : places.systemEntries) systemEntry = systemEntry || exists(entry);
  if (on && systemEntry) {
    if (unlink(places.userEntry.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove " + places.userEntry + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=PembrixVaktor\n"
      "Comment=Scans new and changed files in your folders with ClamAV\n"
      "Exec=" +
      execValue(places.agent) +
      "\n"
      "Icon=org.pembrix.Vaktor\n"
      "Terminal=false\n"
      "NoDisplay=true\n";
  text += on ? "X-GNOME-Autostart-enabled=true\n" : "Hidden=true\n";
  return writeEntry(places.userEntry, text, error);
}

}  // namespace pembrix::prefs
