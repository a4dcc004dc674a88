// SPDX-License-Identifier: GPL-2.0-or-later
// The companion's settings as the agent reads them from the companion domain, their checks, and
// the domain document they are saved into. Plain C++, so that the rules are tested without a
// window.
#pragma once

#include "platform/Preferences.h"

#include <string>
#include <vector>

namespace pembrix::prefs {

struct WatchedFolder {
  std::string pathName;  // as the user gave it; a leading "~" is the home folder
  bool watchSubdirs = true;
  bool operator==(const WatchedFolder&) const = default;
};

struct ExcludeEntry {
  bool enabled = true;
  bool regEx = false;
  std::string pattern;
  bool operator==(const ExcludeEntry&) const = default;
};

enum class InfectedAction { report, trash, quarantine };

struct CompanionSettings {
  std::string clamavFolder;  // "PathToClamav"
  std::string updateLog;     // "PathToUpdateLog"; empty: none
  std::string remoteClamd;   // "RemoteClamd": "HOST:PORT"; empty: a local clamd
  // "RemoteClamdConfirmed": the host the user allowed outside the local network; empty: none.
  std::string remoteClamdConfirmed;
  std::vector<WatchedFolder> folders;              // "VaktorFolderArray"
  bool scanVolumes = false;                        // "VaktorScanVolumes"
  bool scanOnLastClose = true;                     // "ScanOnLastClose"; missing counts as true
  bool scanEmail = true;                           // "ScanEmail"; missing counts as true
  bool multiscan = false;                          // "multiscan": on only as the string "yes"
  InfectedAction action = InfectedAction::report;  // "VaktorTrashFiles", "VaktorQuarantineFiles"
  std::string quarantineFolder;                    // "QuarantineFolder", used by the agent exactly as stored
  std::vector<ExcludeEntry> excludePatterns;       // "ExcludePatterns"
  std::string showDockIcon;                        // "ShowDockIcon": "" (tray icon only), "true" or "both"
  // Scheduled scans, off by default: "ScheduledScan" ("off", "daily" or "weekly"),
  // "ScheduledScanTime" (local "HH:MM"), "ScheduledScanWeekday" (0 Sunday to 6), and
  // "ScheduledScanFolders" (empty: the watched folders). Off, the other three are kept as chosen.
  std::string scheduledScan = "off";
  std::string scheduledScanTime = "12:00";
  int scheduledScanWeekday = 1;
  std::vector<std::string> scheduledScanFolders;
  // "AutoUpdateHours": an automatic definitions update every N hours (0: never; only for a
  // ClamAV folder whose own clamd the agent runs, with official definitions).
  int autoUpdateHours = 0;
  bool operator==(const CompanionSettings&) const = default;
};

// The settings a document holds, read with the agent's conversions.
CompanionSettings settingsFrom(const PrefValue& document);
// Puts the settings into `document`, replacing the keys above and keeping every other key.
void writeSettingsInto(const CompanionSettings& settings, PrefValue& document);

// One refused value: the key of its field, the row of a list (or -1), and the message shown
// next to the field.
struct FieldError {
  std::string field;
  int row = -1;
  std::string message;
};
std::vector<FieldError> validate(const CompanionSettings& settings);

// The host of a "HOST:PORT" as the agent reads it; empty when it is not one.
std::string remoteClamdHost(const std::string& remoteClamd);

// The row of the first enabled pattern that keeps `path` from being scanned, matched as the
// agent matches it; -1 when none does.
int firstExcludingEntry(const std::vector<ExcludeEntry>& entries, const std::string& path);

// The companion domain's document: $XDG_CONFIG_HOME/pembrix/org.pembrix.Pembrix.json.
std::string companionDocumentPath();

struct LoadedDocument {
  PrefValue document = PrefValue::object();
  std::string error;  // non-empty: the file is malformed and was read as empty
};
LoadedDocument loadDocument(const std::string& path);

// Re-reads the document, puts the settings in and replaces it atomically (mode 0600). A
// malformed document is first kept beside it as PATH.bak. Answers false with `error` set.
[[nodiscard]] bool saveSettings(const std::string& path, const CompanionSettings& settings, std::string* error);

}  // namespace pembrix::prefs
