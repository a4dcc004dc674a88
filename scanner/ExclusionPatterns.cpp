// SPDX-License-Identifier: GPL-2.0-or-later
#include "scanner/ExclusionPatterns.h"

#include "platform/Files.h"
#include "platform/Log.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>

namespace pembrix {
namespace {

// What regcomp(REG_EXTENDED) gives: egrep syntax, case-sensitive, ^ and $ only at the ends of
// the string, newline an ordinary character; Latin-1 so that every byte is one character.
RE2::Options posixExtendedOverBytes() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_posix_syntax(true);
  options.set_one_line(true);
  options.set_dot_nl(true);
  options.set_case_sensitive(true);
  options.set_never_capture(true);
  // A refused pattern is logged once by compile, not by RE2 on standard error (the scan log).
  options.set_log_errors(false);
  return options;
}

// RE2 has no POSIX equivalence classes or collating elements and would read "[[=a=]]" as other
// characters; such a pattern is refused rather than given another meaning.
bool hasCollatingElement(const std::string& expression) {
  bool inBracket = false;
  for (size_t i = 0; i < expression.size(); ++i) {
    char c = expression[i];
    if (!inBracket) {
      if (c == '\\') {
        ++i;
      } else if (c == '[') {
        inBracket = true;
        // A "]" first (after an optional "^") is a member, not the end.
        if (i + 1 < expression.size() && expression[i + 1] == '^') ++i;
        if (i + 1 < expression.size() && expression[i + 1] == ']') ++i;
      }
      continue;
    }
    if (c == '[' && i + 1 < expression.size()) {
      char kind = expression[i + 1];
      if (kind == '=' || kind == '.') return true;
      if (kind == ':') {
        size_t end = expression.find(":]", i + 2);
        if (end != std::string::npos) i = end + 1;
        continue;
      }
    }
    if (c == ']') inBracket = false;
  }
  return false;
}

std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || p.size() == 1) return p;
  return p.substr(slash + 1);
}

}  // namespace

std::string expandLeadingTilde(const std::string& pattern) {
  if (pattern.empty() || pattern[0] != '~') return pattern;
  size_t slash = pattern.find('/');
  std::string user = pattern.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : pattern.substr(slash);
  if (user.empty()) return expandTilde("~" + rest);
  auto home = homeFolderOf(user);
  return home ? *home + rest : pattern;
}

std::string escapePlainPattern(const std::string& pattern) {
  std::string text = expandLeadingTilde(pattern);
  // Every special character of the original text gets exactly one backslash. Braces too: the
  // matcher takes "{2}" after a character for a repetition, and a plain pattern means its text.
  std::string escaped;
  escaped.reserve(text.size() * 2);
  for (char c : text) {
    switch (c) {
      case '\\':
      case '[':
      case '^':
      case '$':
      case '.':
      case '|':
      case '?':
      case '*':
      case '+':
      case '(':
      case ')':
      case '{':
      case '}': escaped += '\\'; break;
      default: break;
    }
    escaped += c;
  }
  return escaped;
}

std::vector<std::string> excludePatternExpressions(const std::optional<PrefValue>& excludePatterns) {
  std::vector<std::string> expressions;
  if (!excludePatterns || !excludePatterns->is_array()) return expressions;
  for (const auto& entry : *excludePatterns) {
    if (!entry.is_object()) continue;
    auto flag = [&](const char* key) {
      auto it = entry.find(key);
      if (it == entry.end()) return false;
      return PreferenceStore::boolOf(*it).value_or(false);
    };
    if (!flag("excludeEnabled")) continue;
    auto pattern = entry.find("excludePattern");
    if (pattern == entry.end() || !pattern->is_string()) continue;
    std::string text = pattern->get<std::string>();
    expressions.push_back(flag("excludeRegEx") ? text : escapePlainPattern(text));
  }
  return expressions;
}

bool searchForRegEx(const std::string& path, const RE2& expression) {
  if (RE2::PartialMatch(path, expression)) return true;
  return RE2::PartialMatch(lastComponent(path), expression);
}

ExclusionPatterns ExclusionPatterns::compile(const std::vector<std::string>& expressions, Log& log,
                                             const std::string& owner) {
  ExclusionPatterns patterns;
  for (const auto& expression : expressions) {
    if (expression.empty()) continue;
    auto compiled = std::make_shared<const RE2>(expression, posixExtendedOverBytes());
    std::string reason = !compiled->ok() ? compiled->error()
                         : hasCollatingElement(expression)
                             ? "equivalence classes and collating elements ([=a=], [.a.]) are not supported"
                             : "";
    if (!reason.empty()) {
      log.log(owner + ": the exclusion pattern \"" + expression + "\" is not a valid regular expression (" + reason +
              "); it excludes nothing");
      continue;
    }
    patterns.compiled_.push_back(std::move(compiled));
  }
  return patterns;
}

bool ExclusionPatterns::excludes(const std::string& path) const {
  return std::any_of(compiled_.begin(), compiled_.end(),
                     [&](const auto& expression) { return searchForRegEx(path, *expression); });
}

std::vector<std::string> ExclusionPatterns::determineWhatToScan(std::vector<std::string>& scanList) const {
  std::vector<std::string> excluded;
  if (compiled_.empty()) return excluded;
  auto kept =
      std::stable_partition(scanList.begin(), scanList.end(), [&](const std::string& path) { return !excludes(path); });
  excluded.assign(std::make_move_iterator(kept), std::make_move_iterator(scanList.end()));
  scanList.erase(kept, scanList.end());
  return excluded;
}

}  // namespace pembrix
