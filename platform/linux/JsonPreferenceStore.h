// SPDX-License-Identifier: GPL-2.0-or-later
// Preference domains as JSON documents in $XDG_CONFIG_HOME/pembrix/DOMAIN.json.
#pragma once

#include "platform/Preferences.h"
#include "platform/Threads.h"

#include <functional>
#include <map>

namespace pembrix {

class Log;

class JsonPreferenceStore final : public PreferenceStore {
 public:
  // `folder` holds the documents; `primaryDomain` is searched first.
  JsonPreferenceStore(Log& log, std::string folder, std::string primaryDomain);

  void addSuiteNamed(const std::string& domain) override;
  void synchronize() override;
  std::optional<PrefValue> object(const std::string& key) const override;
  std::vector<std::string> unusableDocuments() const override;

  std::string documentPath(const std::string& domain) const;

  // Reads one domain's document: an object; empty for a missing document, and empty with
  // `error` set ("is malformed: REASON", "cannot be read") for one that cannot be used.
  static PrefValue readDomain(const std::string& path, std::string* error);

 private:
  Log& log_;
  std::string folder_;
  mutable Mutex mutex_;
  std::vector<std::string> domains_ PEMBRIX_GUARDED_BY(mutex_);
  std::map<std::string, PrefValue> documents_ PEMBRIX_GUARDED_BY(mutex_);
  // Per domain, its last document that could be used in this run.
  std::map<std::string, PrefValue> lastGood_ PEMBRIX_GUARDED_BY(mutex_);
  // Per domain, why its document could not be used at the last synchronize.
  std::map<std::string, std::string> unusable_ PEMBRIX_GUARDED_BY(mutex_);
};

// The default folder: $XDG_CONFIG_HOME/pembrix.
std::string preferencesFolder();

}  // namespace pembrix
