// SPDX-License-Identifier: GPL-2.0-or-later
#include "statusmenu/ToolTip.h"

namespace pembrix {
namespace {

// Replaces the first marker; a catalog text without one is returned as it stands.
std::string withNumber(std::string format, const std::string& marker, const std::string& value) {
  if (auto at = format.find(marker); at != std::string::npos) format.replace(at, marker.size(), value);
  return format;
}

// The file being scanned now is one more than those answered, up to all found so far.
std::string onDemandLine(const ToolTipStates& states, const std::function<std::string(const std::string&)>& text) {
  std::uint32_t at = states.onDemandDone < states.onDemandTotal ? states.onDemandDone + 1 : states.onDemandTotal;
  return withNumber(withNumber(text("TIP_ON_DEMAND"), "%d", std::to_string(at)), "%t",
                    std::to_string(states.onDemandTotal));
}

std::string activityLine(const ToolTipStates& states, const std::function<std::string(const std::string&)>& text) {
  if (!states.watching) {
    std::string line = text("TIP_NOT_WATCHING");
    // The reason is a sentence of its own, on its own line.
    if (!states.notWatchingReason.empty()) line += "\n" + states.notWatchingReason;
    // A scan on request runs whether or not the folders are watched.
    if (states.onDemand) line += "\n" + onDemandLine(states, text);
    return line;
  }
  if (states.checkingFolders) {
    if (states.checkedFilesQueued == 0) return text("TIP_CHECKING");
    return withNumber(text("TIP_CHECKING_QUEUED"), "%d", std::to_string(states.checkedFilesQueued));
  }
  if (states.onDemand) return onDemandLine(states, text);
  if (states.scans > 1) return withNumber(text("TIP_SCANNING_N"), "%d", std::to_string(states.scans));
  if (states.scans == 1) return text("TIP_SCANNING");
  if (states.updating) {
    if (states.updateProgress.empty()) return text("TIP_UPDATING");
    return withNumber(text("TIP_UPDATING_STEP"), "%@", states.updateProgress);
  }
  if (states.foldersWatched == 1) return text("TIP_WATCHING_ONE");
  return withNumber(text("TIP_WATCHING"), "%d", std::to_string(states.foldersWatched));
}

}  // namespace

std::string composeToolTip(const ToolTipStates& states, const std::function<std::string(const std::string&)>& text) {
  std::string shown = activityLine(states, text);
  if (!states.definitionsAge.empty()) shown += "\n" + states.definitionsAge;
  if (!states.engineWarning.empty()) shown += "\n" + states.engineWarning;
  if (!states.preferenceWarning.empty()) shown += "\n" + states.preferenceWarning;
  if (!states.walkWarning.empty()) shown += "\n" + states.walkWarning;
  return shown;
}

}  // namespace pembrix
