// SPDX-License-Identifier: GPL-2.0-or-later
// Whether the agent starts at login, the user's choice: the XDG autostart entry
// org.pembrix.Vaktor.desktop. The user's own entry in $XDG_CONFIG_HOME/autostart overrides the
// system's of the same name in $XDG_CONFIG_DIRS/autostart: off is a user entry with Hidden=true;
// on removes that override where a system entry exists, else writes a user entry of its own.
#pragma once

#include <string>
#include <vector>

namespace pembrix::prefs {

struct AutostartPlaces {
  std::string userEntry;                   // $XDG_CONFIG_HOME/autostart/org.pembrix.Vaktor.desktop
  std::vector<std::string> systemEntries;  // the same name in each of $XDG_CONFIG_DIRS (/etc/xdg)
  std::string agent;                       // the agent a user entry starts
};

// The places of this user and session, with the agent of this install (beside the companion, or
// the build tree's for the build's companion).
AutostartPlaces autostartPlaces();

// Whether the session starts the agent at login.
bool startsAtLogin(const AutostartPlaces& places);

// Makes the session start the agent at login, or not; answers false with the reason.
bool setStartAtLogin(const AutostartPlaces& places, bool on, std::string* error);

}  // namespace pembrix::prefs
