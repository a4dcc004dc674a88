// SPDX-License-Identifier: GPL-2.0-or-later
// The status item's tooltip, made in one place from the agent's states in a fixed priority:
// not watching (and why), checking folders (with progress), scanning on request (with
// progress), scanning, updating, watching N
// folders. Below them all ranks what is wrong with the preferences: it holds whatever the agent
// does, so it is a second line under whichever of those shows. A new state is a new field and a
// new rung here, not a text that overwrites another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace pembrix {

struct ToolTipStates {
  bool watching = false;
  std::string notWatchingReason;  // shown after "Not watching" when set
  int foldersWatched = 0;
  bool checkingFolders = false;
  std::size_t checkedFilesQueued = 0;
  int scans = 0;  // scan batches running
  // Scans on request run: files answered so far of all found so far.
  bool onDemand = false;
  std::uint32_t onDemandDone = 0, onDemandTotal = 0;
  bool updating = false;
  std::string updateProgress;  // what the update is doing, after the updating words; "" for none
  // Why no file can be scanned whatever the agent does (an untrusted clamd socket), "" for none;
  // a line of its own above the preference warning.
  std::string engineWarning;
  std::string definitionsAge;     // "Virus definitions: 3 days old", a line under the activity; "" for none
  std::string preferenceWarning;  // words about preferences that cannot be used, "" for none
  std::string walkWarning;        // a folder that a walk left out, "" for none
};

// `text` looks a key up in the string catalog.
std::string composeToolTip(const ToolTipStates& states, const std::function<std::string(const std::string&)>& text);

}  // namespace pembrix
