// SPDX-License-Identifier: GPL-2.0-or-later
#include "controller/RemoteClamd.h"
#include "tools/pembrix-prefs/CompanionSettings.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/linux/JsonPreferenceStore.h"
#include "scanner/ExclusionPatterns.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace pembrix::prefs {
namespace {

// A missing key and a value that cannot be read as a string both give "", so callers cannot tell
// them apart.
std::string stringIn(const PrefValue& document, const char* key) {
  auto it = document.find(key);
  if (it == document.end()) return {};
  return PreferenceStore::stringOf(*it).value_or("");
}

// `whenMissing` also stands in for a value that boolOf cannot convert, so an unusable "ScanEmail"
// still counts as true.
bool boolIn(const PrefValue& document, const char* key, bool whenMissing) {
  auto it = document.find(key);
  if (it == document.end()) return whenMissing;
  return PreferenceStore::boolOf(*it).value_or(whenMissing);
}

// For list entries a missing key is false: a folder without "WatchSubdirs" is read as not watching
// them, whatever the default of the struct member.
bool boolOfEntry(const PrefValue& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && PreferenceStore::boolOf(*it).value_or(false);
}

// Keeps what the agent logs about a pattern instead of printing it.
class CollectingLog final : public Log {
 public:
  void log(const std::string& message) override { lines.push_back(message); }
  void printOut(const std::string&) override {}
  std::vector<std::string> lines;
};

// Plain text is escaped first, so both kinds of pattern go through the same regular expression
// compiler. The pattern is compiled alone, which lets validate take a size of 0 as "this one was
// refused".
ExclusionPatterns compiledPattern(const ExcludeEntry& entry) {
  CollectingLog log;
  std::string expression = entry.regEx ? entry.pattern : escapePlainPattern(entry.pattern);
  return ExclusionPatterns::compile({expression}, log, "pembrix-prefs");
}

bool isDirectory(const std::string& path) { return fileInfo(path).isDirectory; }

}  // namespace

std::string remoteClamdHost(const std::string& remoteClamd) {
  auto name = parseRemoteClamd(remoteClamd, nullptr);
  return name ? name->host : std::string();
}

CompanionSettings settingsFrom(const PrefValue& document) {
  CompanionSettings settings;
  if (!document.is_object()) return settings;
  settings.clamavFolder = stringIn(document, "PathToClamav");
  settings.updateLog = stringIn(document, "PathToUpdateLog");
  settings.remoteClamd = stringIn(document, "RemoteClamd");
  settings.remoteClamdConfirmed = stringIn(document, "RemoteClamdConfirmed");
  if (auto it = document.find("VaktorFolderArray"); it != document.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      settings.folders.push_back({stringIn(entry, "pathName"), boolOfEntry(entry, "WatchSubdirs")});
    }
  }
  settings.scanVolumes = boolIn(document, "VaktorScanVolumes", false);
  settings.scanOnLastClose = boolIn(document, "ScanOnLastClose", true);
  settings.scanEmail = boolIn(document, "ScanEmail", true);
  settings.multiscan = stringIn(document, "multiscan") == "yes";
  if (boolIn(document, "VaktorQuarantineFiles", false)) {
    settings.action = InfectedAction::quarantine;
  } else if (boolIn(document, "VaktorTrashFiles", false)) {
    settings.action = InfectedAction::trash;
  }
  settings.quarantineFolder = stringIn(document, "QuarantineFolder");
  if (auto it = document.find("ExcludePatterns"); it != document.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      settings.excludePatterns.push_back({boolOfEntry(entry, "excludeEnabled"), boolOfEntry(entry, "excludeRegEx"),
                                          stringIn(entry, "excludePattern")});
    }
  }
  std::string dock = stringIn(document, "ShowDockIcon");
  for (char& c : dock) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (dock == "true" || dock == "both") settings.showDockIcon = dock;
  std::string repeat = stringIn(document, "ScheduledScan");
  if (repeat == "daily" || repeat == "weekly") settings.scheduledScan = repeat;
  if (std::string time = stringIn(document, "ScheduledScanTime"); !time.empty()) settings.scheduledScanTime = time;
  if (auto it = document.find("ScheduledScanWeekday"); it != document.end() && it->is_number_integer()) {
    // Out of range stays out of range (for validate), without wrapping into it.
    settings.scheduledScanWeekday = static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), -1, 7));
  }
  if (auto it = document.find("ScheduledScanFolders"); it != document.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (entry.is_string()) settings.scheduledScanFolders.push_back(entry.get<std::string>());
    }
  }
  if (auto it = document.find("AutoUpdateHours"); it != document.end() && it->is_number_integer()) {
    settings.autoUpdateHours = static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), -1, 7 * 24 + 1));
  }
  return settings;
}

void writeSettingsInto(const CompanionSettings& settings, PrefValue& document) {
  if (!document.is_object()) document = PrefValue::object();
  auto setOrErase = [&](const char* key, const std::string& value) {
    if (value.empty()) {
      document.erase(key);
    } else {
      document[key] = value;
    }
  };
  document["PathToClamav"] = settings.clamavFolder;
  setOrErase("PathToUpdateLog", settings.updateLog);
  setOrErase("RemoteClamd", settings.remoteClamd);
  setOrErase("RemoteClamdConfirmed", settings.remoteClamdConfirmed);
  PrefValue folders = PrefValue::array();
  for (const auto& folder : settings.folders) {
    folders.push_back({{"pathName", folder.pathName}, {"WatchSubdirs", folder.watchSubdirs}});
  }
  document["VaktorFolderArray"] = folders;
  document["VaktorScanVolumes"] = settings.scanVolumes;
  document["ScanOnLastClose"] = settings.scanOnLastClose;
  document["ScanEmail"] = settings.scanEmail;
  document["multiscan"] = settings.multiscan ? "yes" : "no";
  document["VaktorTrashFiles"] = settings.action == InfectedAction::trash;
  document["VaktorQuarantineFiles"] = settings.action == InfectedAction::quarantine;
  setOrErase("QuarantineFolder", settings.quarantineFolder);
  PrefValue patterns = PrefValue::array();
  for (const auto& entry : settings.excludePatterns) {
    patterns.push_back(
        {{"excludeEnabled", entry.enabled}, {"excludeRegEx", entry.regEx}, {"excludePattern", entry.pattern}});
  }
  document["ExcludePatterns"] = patterns;
  setOrErase("ShowDockIcon", settings.showDockIcon);
  // A schedule turned off keeps its time, day and folders for the next time it is turned on;
  // defaults are left out, so that a document without a schedule stays without one.
  const CompanionSettings defaults;
  const bool scheduled = settings.scheduledScan != defaults.scheduledScan;
  setOrErase("ScheduledScan", scheduled ? settings.scheduledScan : "");
  setOrErase("ScheduledScanTime",
             scheduled || settings.scheduledScanTime != defaults.scheduledScanTime ? settings.scheduledScanTime : "");
  if (scheduled || settings.scheduledScanWeekday != defaults.scheduledScanWeekday) {
    document["ScheduledScanWeekday"] = settings.scheduledScanWeekday;
  } else {
    document.erase("ScheduledScanWeekday");
  }
  if (scheduled || !settings.scheduledScanFolders.empty()) {
    document["ScheduledScanFolders"] = settings.scheduledScanFolders;
  } else {
    document.erase("ScheduledScanFolders");
  }
  // As read, also a value validate refuses, so that what was read is what is written.
  if (settings.autoUpdateHours != 0) {
    document["AutoUpdateHours"] = settings.autoUpdateHours;
  } else {
    document.erase("AutoUpdateHours");
  }
}

std::vector<FieldError> validate(const CompanionSettings& settings) {
  std::vector<FieldError> errors;
  // The agent joins "/bin/clamdscan" and the others to the folder as text, with no "~" expansion.
  const std::string& clamav = settings.clamavFolder;
  if (clamav.empty()) {
    errors.push_back({"PathToClamav", -1, "Choose the ClamAV folder."});
  } else if (clamav[0] != '/') {
    errors.push_back({"PathToClamav", -1, "Give the ClamAV folder with its full path, beginning with /."});
  } else if (!isDirectory(clamav)) {
    errors.push_back({"PathToClamav", -1, "The folder " + clamav + " does not exist."});
  } else if (!fileExists(clamav + "/bin/clamdscan")) {
    errors.push_back({"PathToClamav", -1, "This is not a ClamAV folder: " + clamav + "/bin/clamdscan is missing."});
  }

  if (!settings.remoteClamd.empty()) {
    std::string why;
    if (!parseRemoteClamd(settings.remoteClamd, &why)) {
      errors.push_back({"RemoteClamd", -1, "Give the remote clamd as HOST:PORT (" + why + ")."});
    }
  }

  const std::string& updateLog = settings.updateLog;
  if (!updateLog.empty()) {
    if (updateLog[0] != '/') {
      errors.push_back({"PathToUpdateLog", -1, "Give the update log with its full path, beginning with /."});
    } else if (isDirectory(updateLog)) {
      errors.push_back({"PathToUpdateLog", -1, updateLog + " is a folder; name a file in it."});
    } else if (!isDirectory(parentPath(updateLog))) {
      errors.push_back({"PathToUpdateLog", -1, "The folder " + parentPath(updateLog) + " does not exist."});
    }
  }

  for (size_t i = 0; i < settings.folders.size(); ++i) {
    const std::string& path = settings.folders[i].pathName;
    int row = static_cast<int>(i);
    if (path.empty()) {
      errors.push_back({"VaktorFolderArray", row, "Folder " + std::to_string(i + 1) + " has no path."});
    } else if (path[0] != '/' && path[0] != '~') {
      errors.push_back(
          {"VaktorFolderArray", row, "Give folder " + std::to_string(i + 1) + " with its full path: " + path});
    } else if (!isDirectory(expandTilde(path))) {
      errors.push_back({"VaktorFolderArray", row, "The folder " + path + " does not exist."});
    }
  }

  if (settings.action == InfectedAction::quarantine) {
    const std::string& folder = settings.quarantineFolder;
    if (folder.empty()) {
      errors.push_back({"QuarantineFolder", -1, "Choose the quarantine folder."});
    } else if (folder[0] != '/') {
      errors.push_back({"QuarantineFolder", -1, "Give the quarantine folder with its full path, beginning with /."});
    } else if (!isDirectory(folder)) {
      errors.push_back({"QuarantineFolder", -1, "The folder " + folder + " does not exist."});
    }
  }

  if (settings.scheduledScan != "off") {
    if (settings.scheduledScan != "daily" && settings.scheduledScan != "weekly") {
      errors.push_back({"ScheduledScan", -1, "Scan daily, weekly, or not at all."});
    }
    const std::string& time = settings.scheduledScanTime;
    bool digits = time.size() == 5 && time[2] == ':';
    for (std::size_t at : {0u, 1u, 3u, 4u}) digits = digits && std::isdigit(static_cast<unsigned char>(time[at]));
    if (!digits || std::stoi(time.substr(0, 2)) > 23 || std::stoi(time.substr(3, 2)) > 59) {
      errors.push_back({"ScheduledScan", -1, "Give the time of the scan as HH:MM, for example 12:30."});
    }
    if (settings.scheduledScanWeekday < 0 || settings.scheduledScanWeekday > 6) {
      errors.push_back({"ScheduledScan", -1, "Choose the day of the week."});
    }
    for (size_t i = 0; i < settings.scheduledScanFolders.size(); ++i) {
      const std::string& path = settings.scheduledScanFolders[i];
      int row = static_cast<int>(i);
      if (path.empty() || (path[0] != '/' && path[0] != '~')) {
        errors.push_back(
            {"ScheduledScanFolders", row, "Give folder " + std::to_string(i + 1) + " with its full path: " + path});
      } else if (!fileExists(expandTilde(path))) {
        errors.push_back({"ScheduledScanFolders", row, path + " does not exist."});
      }
    }
  }
  if (settings.autoUpdateHours < 0 || settings.autoUpdateHours > 7 * 24) {
    errors.push_back({"AutoUpdateHours", -1, "Update every 1 to 168 hours, or 0 for never."});
  }

  for (size_t i = 0; i < settings.excludePatterns.size(); ++i) {
    const ExcludeEntry& entry = settings.excludePatterns[i];
    int row = static_cast<int>(i);
    std::string name = "Pattern " + std::to_string(i + 1);
    if (entry.pattern.empty()) {
      errors.push_back({"ExcludePatterns", row, name + " is empty."});
    } else if (entry.regEx && compiledPattern(entry).size() == 0) {
      errors.push_back({"ExcludePatterns", row, name + " is not a valid regular expression: " + entry.pattern});
    }
  }
  return errors;
}

int firstExcludingEntry(const std::vector<ExcludeEntry>& entries, const std::string& path) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const ExcludeEntry& entry = entries[i];
    // Skipped entries still count, so the answer is a row of the full list: if rows 0 and 1 are
    // disabled and the third pattern matches, the result is 2.
    if (!entry.enabled || entry.pattern.empty()) continue;
    // Compiled one at a time because a combined set would not tell which row matched. This is
    // repeated on every call.
    if (compiledPattern(entry).excludes(path)) return static_cast<int>(i);
  }
  return -1;
}

std::string companionDocumentPath() { return preferencesFolder() + "/" + kCompanionDomain + ".json"; }

LoadedDocument loadDocument(const std::string& path) {
  LoadedDocument loaded;
  loaded.document = JsonPreferenceStore::readDomain(path, &loaded.error);
  return loaded;
}

bool saveSettings(const std::string& path, const CompanionSettings& settings, std::string* error) {
  // Read again at the moment of saving, so that other keys changed since the window loaded its
  // settings are kept.
  LoadedDocument current = loadDocument(path);
  if (!current.error.empty()) {
    auto old = readFile(path);
    // The copy comes before anything replaces the malformed file, and a failed copy ends the save
    // with the original untouched. An earlier .bak is overwritten.
    if (old && !writeFileAtomically(path + ".bak", *old, 0600, error)) return false;
  }
  if (!createDirectories(parentPath(path), 0700)) {
    if (error) *error = "cannot create the folder " + parentPath(path);
    return false;
  }
  // Only the settings' own keys change in the document just read; the write below then replaces
  // the file in one step.
  writeSettingsInto(settings, current.document);
  return writeFileAtomically(path, current.document.dump(2) + "\n", 0600, error);
}

}  // namespace pembrix::prefs
