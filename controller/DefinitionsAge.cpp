// SPDX-License-Identifier: GPL-2.0-or-later
#include "controller/DefinitionsAge.h"

#include "platform/Clock.h"
#include "platform/Strings.h"

#include <array>
#include <charconv>
#include <vector>

namespace pembrix {
namespace {

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  while (!text.empty()) {
    auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    auto end = text.find(' ');
    found.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return found;
}

template <class Number>
bool number(std::string_view text, Number& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// clamd writes the build time as ctime(3) does, in English: "Sun Dec 20 08:23:45 2026".
std::optional<std::int64_t> buildTime(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto parts = words(text);
  if (parts.size() != 5 || parts[3].size() != 8 || parts[3][2] != ':' || parts[3][5] != ':') return std::nullopt;
  LocalTime local;
  local.month = 0;
  for (std::size_t i = 0; i < months.size(); ++i) {
    if (parts[1] == months[i]) local.month = static_cast<int>(i) + 1;
  }
  if (local.month == 0 || !number(parts[2], local.day) || !number(parts[4], local.year) ||
      !number(parts[3].substr(0, 2), local.hour) || !number(parts[3].substr(3, 2), local.minute) ||
      !number(parts[3].substr(6, 2), local.second)) {
    return std::nullopt;
  }
  if (local.day < 1 || local.day > 31 || local.hour > 23 || local.minute > 59 || local.second > 60 ||
      local.year < 2000) {
    return std::nullopt;
  }
  return secondsOfLocalTime(local);
}

std::string withValue(std::string format, const std::string& value) {
  if (auto at = format.find("%d"); at != std::string::npos) format.replace(at, 2, value);
  return format;
}

}  // namespace

std::optional<ClamdVersion> parseClamdVersion(std::string_view reply) {
  // The reply ends as the command was framed: a line feed, or a NUL for the z form.
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\0' || reply.back() == '\r')) {
    reply.remove_suffix(1);
  }
  if (reply.rfind("ClamAV ", 0) != 0) return std::nullopt;
  ClamdVersion version;
  auto slash = reply.find('/');
  version.engine = std::string(reply.substr(0, slash));
  if (slash == std::string_view::npos) return version;
  std::string_view rest = reply.substr(slash + 1);
  auto second = rest.find('/');
  long database = 0;
  if (second != std::string_view::npos && number(rest.substr(0, second), database)) {
    version.database = database;
    version.builtAt = buildTime(rest.substr(second + 1));
  }
  return version;
}

int definitionsAgeInDays(std::int64_t builtAt, std::int64_t now) {
  if (now <= builtAt) return 0;
  return static_cast<int>((now - builtAt) / (24 * 3600));
}

std::string definitionsAgeWords(const std::optional<ClamdVersion>& version, std::int64_t now,
                                const StringCatalog& strings) {
  if (!version) return "";
  // A daily database whose date cannot be read: its age is not known.
  if (version->database && !version->builtAt) return "";
  if (!version->builtAt) return strings.text("DEFS_AGE_TEST", "Virus definitions: test or custom definitions");
  int days = definitionsAgeInDays(*version->builtAt, now);
  if (days == 0) return strings.text("DEFS_AGE_TODAY", "Virus definitions: from today");
  if (days == 1) return strings.text("DEFS_AGE_ONE_DAY", "Virus definitions: 1 day old");
  return withValue(strings.text("DEFS_AGE_DAYS", "Virus definitions: %d days old"), std::to_string(days));
}

}  // namespace pembrix
