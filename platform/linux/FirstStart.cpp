// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's own ClamAV folder and the default preferences, made without a script interpreter.
// Keep in step with scripts/prepare-clamav-folder.sh and scripts/write-default-prefs.sh, which
// make the same for make run and the tests.
#include "platform/FirstStart.h"

#include "platform/Files.h"
#include "platform/Preferences.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace pembrix {
namespace {

// sun_path holds 108 bytes including the terminating NUL.
constexpr size_t kMaxSocketPath = 107;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Written through a temporary file in the same folder, so that no reader sees half a file.
bool writeAtomically(const std::string& path, const std::string& content, mode_t mode, std::string* error) {
  // The same file is left as it is: a running clamd's configuration keeps its identity, which
  // the socket's trust records.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
      readFile(path) == content) {
    return true;
  }
  std::string temporary = path + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = errnoText("cannot write " + path);
    return false;
  }
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            fchmod(fd, mode) == 0 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(name.data(), path.c_str()) != 0) {
    *error = errnoText("cannot write " + path);
    unlink(name.data());
    return false;
  }
  return true;
}

bool replaceSymlink(const std::string& target, const std::string& link, std::string* error) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::vector<char> buffer(4096);
    ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (n >= 0 && std::string(buffer.data(), static_cast<size_t>(n)) == target) return true;
  }
  if (lstat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = link + " is a folder; remove it first";
    return false;
  }
  const std::string temporary = link + ".new." + std::to_string(getpid());
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), link.c_str()) != 0) {
    *error = errnoText("cannot link " + link + " to " + target);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool makeFolder(const std::string& path, unsigned mode, std::string* error) {
  if (fileInfo(path).isDirectory || createDirectories(path, mode)) return true;
  *error = errnoText("cannot make the folder " + path);
  return false;
}

// A configuration value runs to the end of its line: a line break would add directives.
bool fitsConfigLine(const std::string& value) {
  return !value.empty() && value.find_first_of("\r\n") == std::string::npos && value.back() != ' ' &&
         value.back() != '\t';
}

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string extensionOf(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

bool hasDatabases(const std::string& folder) {
  static const std::vector<std::string> kinds = {".cvd", ".cld", ".cud", ".ndb", ".hdb", ".hsb",  ".ldb",
                                                 ".mdb", ".msb", ".ndu", ".ldu", ".yar", ".yara", ".cbc"};
  for (const auto& name : directoryEntries(folder)) {
    for (const auto& kind : kinds) {
      if (extensionOf(name) == kind && name[0] != '.') return true;
    }
  }
  return false;
}

bool copyFile(const std::string& from, const std::string& to, std::string* error) {
  auto content = readFile(from);
  if (!content) {
    *error = "cannot read " + from;
    return false;
  }
  if (!writeAtomically(to, *content, 0644, error)) return false;
  // freshclam decides what is up to date by the file's time.
  struct stat st {};
  if (stat(from.c_str(), &st) == 0) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, to.c_str(), times, 0);
  }
  return true;
}

std::string userName() {
  if (passwd* pw = getpwuid(getuid())) return pw->pw_name;
  return std::to_string(getuid());
}

}  // namespace

std::string ownClamavFolder() { return dataHome() + "/pembrix/clamav"; }
std::string defaultUpdateLog() { return logFolder() + "/freshclam.log"; }

std::string downloadsFolder() {
  const std::string home = homeDirectory();
  std::string chosen = home + "/Downloads";
  std::ifstream in(configHome() + "/user-dirs.dirs");
  static const std::regex line(R"re(\s*XDG_DOWNLOAD_DIR\s*=\s*"((?:[^"\\]|\\.)*)"\s*)re");
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;
    std::string value = std::regex_replace(match[1].str(), std::regex(R"re(\\(["\\$`]))re"), "$1");
    if (value == "$HOME" || value.rfind("$HOME/", 0) == 0) {
      value = home + value.substr(5);
    } else if (value.empty() || value[0] != '/') {
      continue;
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    std::string plainHome = home;
    while (plainHome.size() > 1 && plainHome.back() == '/') plainHome.pop_back();
    chosen = value == plainHome ? home + "/Downloads" : value;
  }
  return chosen;
}

ClamavFolderPreparation prepareClamavFolder(const std::string& folderGiven, const std::string& updateLog,
                                            const std::string& testSignatures, const std::string& definitionsFrom) {
  ClamavFolderPreparation result;
  std::string folder = folderGiven;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string socket = folder + "/run/clamd.sock";
  if (folder.empty() || folder[0] != '/' || !fitsConfigLine(folder) || !fitsConfigLine(updateLog)) {
    result.error =
        "the ClamAV folder " + folder + " or the update log " + updateLog + " cannot be written into a configuration";
    return result;
  }
  if (socket.size() > kMaxSocketPath) {
    result.error = "the socket path " + socket + " is longer than " + std::to_string(kMaxSocketPath) + " bytes";
    return result;
  }
  for (const char* program : {kSystemClamd, kSystemClamdscan, kSystemFreshclam}) {
    if (access(program, X_OK) != 0) {
      result.error =
          std::string(program) + " is missing: install the package clamav-daemon (apt install clamav-daemon)";
      return result;
    }
  }
  std::string* error = &result.error;
  for (const char* sub : {"/bin", "/sbin", "/etc", "/db"}) {
    if (!makeFolder(folder + sub, 0755, error)) return result;
  }
  // Only this user talks to this clamd and sees its logs and scratch files.
  for (const char* sub : {"/run", "/log", "/tmp"}) {
    if (!makeFolder(folder + sub, 0700, error)) return result;
  }
  if (!makeFolder(parentPath(updateLog), 0700, error)) return result;
  if (!replaceSymlink(kSystemClamd, folder + "/sbin/clamd", error)) return result;
  // The agent gives the client --config-file= itself, so it needs no wrapper.
  if (!replaceSymlink(kSystemClamdscan, folder + "/bin/clamdscan", error)) return result;
  // exec keeps the process name freshclam; the agent's own options follow ours.
  if (!writeAtomically(folder + "/bin/freshclam",
                       std::string("#!/bin/sh\nexec ") + kSystemFreshclam +
                           " --config-file=" + shellQuoted(folder + "/etc/freshclam.conf") + " \"$@\"\n",
                       0755, error)) {
    return result;
  }
  // No User line: clamd runs as whoever starts it. What is skipped is reported, never passed
  // as clean.
  const std::string clamdConf =
      "# Written by PembrixVaktor; it is written again at the next first start.\n"
      "LocalSocket " +
      socket +
      "\n"
      "LocalSocketMode 600\n"
      "FixStaleSocket yes\n"
      "DatabaseDirectory " +
      folder +
      "/db\n"
      "PidFile " +
      folder +
      "/run/clamd.pid\n"
      "TemporaryDirectory " +
      folder +
      "/tmp\n"
      "LogFile " +
      folder +
      "/log/clamd.log\n"
      "LogTime yes\n"
      "Foreground no\n"
      "MaxFileSize 2147483645\n"
      "MaxScanSize 2147483645\n"
      "AlertExceedsMax yes\n";
  if (!writeAtomically(folder + "/etc/clamd.conf", clamdConf, 0644, error)) return result;
  const std::string freshclamConf =
      "# Written by PembrixVaktor; it is written again at the next first start.\n"
      "DatabaseDirectory " +
      folder +
      "/db\n"
      "UpdateLogFile " +
      updateLog +
      "\n"
      "LogTime yes\n"
      "DatabaseOwner " +
      userName() +
      "\n"
      "NotifyClamd " +
      folder +
      "/etc/clamd.conf\n"
      "DatabaseMirror database.clamav.net\n";
  if (!writeAtomically(folder + "/etc/freshclam.conf", freshclamConf, 0644, error)) return result;

  const std::string db = folder + "/db";
  if (!hasDatabases(db)) {
    // Copies, not links: freshclam replaces these files, and the system's own must not see ours
    // change under it.
    bool copied = false;
    for (const auto& name : directoryEntries(definitionsFrom)) {
      const std::string kind = extensionOf(name);
      if (name[0] == '.' || (kind != ".cvd" && kind != ".cld")) continue;
      if (!copyFile(definitionsFrom + "/" + name, db + "/" + name, error)) return result;
      copied = true;
    }
    if (!copied) {
      if (!copyFile(testSignatures, db + "/pembrix-test.ndb", error)) return result;
      result.seededTestSignatures = true;
    }
  }
  result.prepared = true;
  return result;
}

bool writeDefaultPreferences(const std::optional<std::string>& clamavFolder, const std::string& updateLog,
                             std::string* error) {
  const std::string folder = configHome() + "/pembrix";
  const std::string document = folder + "/" + kCompanionDomain + ".json";
  struct stat st {};
  if (lstat(document.c_str(), &st) == 0) return false;
  const std::string downloads = downloadsFolder();
  (void)createDirectories(downloads, 0755);
  nlohmann::ordered_json prefs;
  if (clamavFolder) prefs["PathToClamav"] = *clamavFolder;
  prefs["PathToUpdateLog"] = updateLog;
  prefs["VaktorFolderArray"] = nlohmann::json::array({{{"pathName", downloads}, {"WatchSubdirs", true}}});
  std::string text;
  try {
    text = prefs.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    *error = "a path is not valid UTF-8, so it cannot be stored as JSON";
    return false;
  }
  if (!makeFolder(folder, 0700, error)) return false;
  // Written beside, then linked into place: a document written meanwhile is never replaced.
  const std::string temporary = folder + "/." + kCompanionDomain + ".json." + std::to_string(getpid());
  if (!writeAtomically(temporary, text, 0600, error)) return false;
  const bool linked = link(temporary.c_str(), document.c_str()) == 0;
  if (!linked && errno != EEXIST) *error = errnoText("cannot write " + document);
  unlink(temporary.c_str());
  return linked;
}

FirstStart& realFirstStart() {
  class Linux final : public FirstStart {
   public:
    std::string ownClamavFolder() override { return pembrix::ownClamavFolder(); }
    std::string defaultUpdateLog() override { return pembrix::defaultUpdateLog(); }
    std::string downloadsFolder() override { return pembrix::downloadsFolder(); }
    ClamavFolderPreparation prepareClamavFolder(const std::string& folder, const std::string& updateLog,
                                                const std::string& testSignatures) override {
      return pembrix::prepareClamavFolder(folder, updateLog, testSignatures);
    }
    bool writeDefaultPreferences(const std::optional<std::string>& clamavFolder, const std::string& updateLog,
                                 std::string* error) override {
      return pembrix::writeDefaultPreferences(clamavFolder, updateLog, error);
    }
  };
  static Linux service;
  return service;
}

}  // namespace pembrix
