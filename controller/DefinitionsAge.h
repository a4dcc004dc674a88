// SPDX-License-Identifier: GPL-2.0-or-later
// How old the virus definitions are, from clamd's answer to VERSION: "ClamAV 1.4.6/27490/Sun Dec
// 20 08:23:45 2026" (the engine, the daily database's number and its build time, in the
// daemon's local time). Test and custom databases carry no daily part: the answer is just
// "ClamAV 1.4.6". The same question serves a daemon of our own, an adopted one and a remote one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pembrix {

class StringCatalog;

struct ClamdVersion {
  std::string engine;                   // "ClamAV 1.4.6"
  std::optional<long> database;         // the daily database's number
  std::optional<std::int64_t> builtAt;  // its build time, seconds since the epoch
};

// nullopt for anything that is not clamd's VERSION answer (an empty reply, "UNKNOWN COMMAND").
std::optional<ClamdVersion> parseClamdVersion(std::string_view reply);

// Whole days from the build to `now` (0 for a build time ahead of the clock).
int definitionsAgeInDays(std::int64_t builtAt, std::int64_t now);

// The menu's and the tooltip's words: "Virus definitions: 3 days old", "… today", "… 1 day old",
// "… test or custom definitions"; "" when no answer came or its date cannot be read.
std::string definitionsAgeWords(const std::optional<ClamdVersion>& version, std::int64_t now,
                                const StringCatalog& strings);

// Older than this, the user is told (at most once a day).
inline constexpr int kOldDefinitionsDays = 7;

}  // namespace pembrix
