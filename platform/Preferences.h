// SPDX-License-Identifier: GPL-2.0-or-later
// The preference store: the agent's own domain, then the companion's, one JSON document each in
// $XDG_CONFIG_HOME/pembrix/DOMAIN.json.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pembrix {

using PrefValue = nlohmann::json;

inline constexpr const char* kAgentDomain = "org.pembrix.Vaktor";
inline constexpr const char* kCompanionDomain = "org.pembrix.Pembrix";

class PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;
  // Adds a further domain, searched after those added before it.
  virtual void addSuiteNamed(const std::string& domain) = 0;
  // Re-reads every domain's document. One that cannot be used (malformed, unreadable) is logged
  // with its path and the reason, and the last good reading of it in this run is kept (at the
  // first reading: none, so the defaults hold).
  virtual void synchronize() = 0;
  // What the last synchronize could not use: "PATH REASON", one entry per document.
  virtual std::vector<std::string> unusableDocuments() const { return {}; }
  // The value of `key` in the first domain that holds it.
  virtual std::optional<PrefValue> object(const std::string& key) const = 0;

  // The platform's conversions: a boolean of any stored value; the text of a string, boolean
  // ("1"/"0") or number. Missing keys (and values without such a form) answer nullopt.
  std::optional<bool> boolValue(const std::string& key) const;
  std::optional<std::string> stringValue(const std::string& key) const;

  static std::optional<bool> boolOf(const PrefValue& value);
  static std::optional<std::string> stringOf(const PrefValue& value);
};

}  // namespace pembrix
