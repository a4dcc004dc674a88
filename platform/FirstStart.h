// SPDX-License-Identifier: GPL-2.0-or-later
// What an agent needs on its first start, when no ClamAV folder is set: its own ClamAV folder
// made from Debian's installed ClamAV, and the default preferences document. The same folder
// and document that scripts/prepare-clamav-folder.sh and scripts/write-default-prefs.sh make.
#pragma once

#include <optional>
#include <string>

namespace pembrix {

// Debian's ClamAV programs.
inline constexpr const char* kSystemClamd = "/usr/sbin/clamd";
inline constexpr const char* kSystemClamdscan = "/usr/bin/clamdscan";
inline constexpr const char* kSystemFreshclam = "/usr/bin/freshclam";
// Where Debian's freshclam keeps the official definitions.
inline constexpr const char* kSystemDefinitions = "/var/lib/clamav";

// The agent's own ClamAV folder: $XDG_DATA_HOME/pembrix/clamav.
std::string ownClamavFolder();
// freshclam's update log: $XDG_STATE_HOME/pembrix/freshclam.log.
std::string defaultUpdateLog();
// The user's Downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs unless it names the home
// folder, else ~/Downloads.
std::string downloadsFolder();

struct ClamavFolderPreparation {
  bool prepared = false;
  std::string error;                  // why not, when not prepared
  bool seededTestSignatures = false;  // the database folder was empty and got the test signatures
};
// Makes `folder` a ClamAV folder (bin/clamdscan, bin/freshclam, sbin/clamd, etc/clamd.conf,
// etc/freshclam.conf, db/) over the installed programs, with a private socket in run/. Files are
// rewritten, the database kept; an empty database gets copies of the official definitions of
// `definitionsFrom`, or else the test signatures of `testSignatures`.
ClamavFolderPreparation prepareClamavFolder(const std::string& folder, const std::string& updateLog,
                                            const std::string& testSignatures,
                                            const std::string& definitionsFrom = kSystemDefinitions);

// Writes the companion's preferences document with the defaults (the ClamAV folder when one is
// given, the update log, the Downloads folder watched with its subfolders) unless a document is
// there. Answers whether it wrote one; `error` says why it could not.
bool writeDefaultPreferences(const std::optional<std::string>& clamavFolder, const std::string& updateLog,
                             std::string* error);

// The service the controller uses (tests hand in a fake): the functions above.
class FirstStart {
 public:
  virtual ~FirstStart() = default;
  virtual std::string ownClamavFolder() = 0;
  virtual std::string defaultUpdateLog() = 0;
  virtual std::string downloadsFolder() = 0;
  virtual ClamavFolderPreparation prepareClamavFolder(const std::string& folder, const std::string& updateLog,
                                                      const std::string& testSignatures) = 0;
  virtual bool writeDefaultPreferences(const std::optional<std::string>& clamavFolder, const std::string& updateLog,
                                       std::string* error) = 0;
};

FirstStart& realFirstStart();

}  // namespace pembrix
