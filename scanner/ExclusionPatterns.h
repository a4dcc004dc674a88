// SPDX-License-Identifier: GPL-2.0-or-later
// The user's exclusion patterns ("ExcludePatterns"): paths that match one are not scanned.
// Each entry is a POSIX extended regular expression, or plain text that must appear literally.
// Expressions are matched with RE2 over the path's bytes, so a match takes time linear in the
// path's length whatever the pattern; a name need not be valid UTF-8.
#pragma once

#include "platform/Preferences.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace pembrix {

class Log;

// A plain pattern as a regular expression that matches its text literally: a leading tilde is
// expanded, then \ [ ^ $ . | ? * + ( ) each get a backslash in front.
std::string escapePlainPattern(const std::string& pattern);

// "~" or "~/…" is the home folder, "~name" or "~name/…" that user's home folder; anything else,
// and an unknown user, stay as they are.
std::string expandLeadingTilde(const std::string& pattern);

// The expressions of the enabled entries of an "ExcludePatterns" value, in its order; entries
// that are disabled or have no pattern string are left out.
std::vector<std::string> excludePatternExpressions(const std::optional<PrefValue>& excludePatterns);

// True when `expression` matches the path or its last component, anywhere in the string.
bool searchForRegEx(const std::string& path, const re2::RE2& expression);

// The compiled patterns of one parameter set; immutable once made, so both a batch and the next
// setMenuAndParams can use them from different threads.
class ExclusionPatterns {
 public:
  ExclusionPatterns() = default;
  // Compiles every non-empty expression once. One that RE2 refuses (invalid, or too large to
  // match in bounded memory) is logged with its reason, prefixed with `owner`, and excludes
  // nothing.
  static ExclusionPatterns compile(const std::vector<std::string>& expressions, Log& log, const std::string& owner);

  bool excludes(const std::string& path) const;
  // Removes the excluded paths from `scanList` and answers them; the others keep their order.
  std::vector<std::string> determineWhatToScan(std::vector<std::string>& scanList) const;
  size_t size() const { return compiled_.size(); }

 private:
  // Shared between copies; RE2's matching is safe from several threads at once.
  std::vector<std::shared_ptr<const re2::RE2>> compiled_;
};

}  // namespace pembrix
