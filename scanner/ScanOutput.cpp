#include "scanner/ScanOutput.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "scanner/InfectionReports.h"
#include "scanner/ScanHost.h"
#include "scanner/TrashInfo.h"

#include <array>

namespace pembrix {
namespace {

constexpr std::string_view kFoundSuffix = " FOUND";
constexpr std::string_view kMovedTo = ": moved to '";
constexpr std::string_view kCannotAccess = "ERROR: Can't access file ";
constexpr std::string_view kWarningPrefix = "WARNING: ";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A result text that is about the connection to the daemon, not about the file.
bool isConnectionText(std::string_view rest) {
  return startsWith(rest, "no reply from clamd") || rest.find("connect to clamd") != std::string_view::npos ||
         rest.find("Communication error") != std::string_view::npos;
}

// The client could not use its "--move=" folder, and scanned nothing.
bool isMoveSetupFailure(std::string_view line) {
  return startsWith(line, "action_setup: ") ||
         (startsWith(line, "ERROR: '") && endsWith(line, "' doesn't exist or is not a directory"));
}

}  // namespace

bool isInfectionLine(std::string_view line) {
  if (!endsWith(line, kFoundSuffix) || startsWith(line, "ERROR: ") || startsWith(line, kWarningPrefix)) return false;
  std::string_view head = line.substr(0, line.size() - kFoundSuffix.size());
  size_t colon = head.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 2 > head.size() || head[colon + 1] != ' ') return false;
  std::string_view signature = head.substr(colon + 2);
  return !signature.empty() && signature.find(' ') == std::string_view::npos;
}

bool isSummaryLine(std::string_view line) {
  static constexpr std::array<std::string_view, 7> prefixes = {
      "-----", "Time:", "Infec", "Total errors:", "Start Date:", "End Date:", "Not moved:"};
  if (line.size() < 6) return false;
  for (auto prefix : prefixes) {
    if (startsWith(line, prefix)) return true;
  }
  return false;
}

bool isLostDaemonLine(std::string_view line) {
  return line == "WARNING: Can't connect to clamd." || startsWith(line, "ERROR: Could not connect to clamd");
}

ScanOutputHandler::ScanOutputHandler(ScanHost& host, const BatchSettings& settings,
                                     const std::unordered_set<std::string>* listed, RestartDaemon restart)
    : host_(host), settings_(settings), listed_(listed), restart_(std::move(restart)) {}

void ScanOutputHandler::setAlias(std::string shown, std::string raw) {
  aliasShown_ = std::move(shown);
  aliasRaw_ = std::move(raw);
}

void ScanOutputHandler::dealWithOutput(std::string_view chunk) {
  std::string stamp = localTimeStamp("%Y-%m-%d %H:%M:%S");
  splitter_.feed(chunk, [&](std::string_view line) { handleLine(line, stamp); });
}

void ScanOutputHandler::endOfOutput() {
  if (splitter_.holdsTail()) {
    std::string stamp = localTimeStamp("%Y-%m-%d %H:%M:%S");
    splitter_.finish([&](std::string_view line) { handleLine(line, stamp); });
  }
  // The client reports each move right after its FOUND line; a found file without one stayed
  // where it was ("Can't unlink …", "Not moved: N"), and the user must hear of it as found.
  std::vector<PendingFound> unmoved;
  unmoved.swap(pending_);
  for (const auto& found : unmoved) reportFound(host_, found.raw, found.display);
}

void ScanOutputHandler::printLine(const std::string& stamp, const std::string& text) {
  host_.platform().log.printOut(stamp + " " + text + "\n");
}

std::string ScanOutputHandler::rawFileLine(std::string_view line) const {
  if (!aliasShown_.empty() && startsWith(line, aliasShown_) && line.size() > aliasShown_.size() &&
      line[aliasShown_.size()] == ':') {
    return aliasRaw_ + std::string(line.substr(aliasShown_.size()));
  }
  return std::string(line);
}

void ScanOutputHandler::handleLine(std::string_view line, const std::string& stamp) {
  std::string display = safeText(line);
  const std::string& mode = settings_.quarantineOrTrash;

  if (isInfectionLine(line)) {
    std::string path(line.substr(0, static_cast<size_t>(getLastColon(line.substr(0, line.size() - kFoundSuffix.size())))));
    if (mode.empty()) {
      reportFound(host_, rawFileLine(line), display);
    } else if (mode == "Q" || mode == "T") {
      pending_.push_back({path, rawFileLine(line), display});
    }
  } else if (!pending_.empty()) {
    handleMovedLine(line);
  }
  if (listed_) noteAnswer(line);

  if (line.empty()) return;
  if (line.size() <= 5) {
    printLine(stamp, display);
    return;
  }
  if (isLostDaemonLine(line)) {
    result_.lostDaemon = true;
    // One restart per batch: the client prints this for every file left in its list.
    if (sawLostDaemonLine_) return;
    sawLostDaemonLine_ = true;
    if (restart_ && restart_()) {
      host_.platform().log.printOut(stamp + " clamd appears to have died - attempting restart...\n");
    } else {
      printLine(stamp, display);
    }
    return;
  }
  if (isSummaryLine(line)) return;
  if (line == "ERROR: Communication error" || endsWith(line, ": no reply from clamd")) {
    result_.connectionTrouble = true;
  }
  if (result_.moveSetupFailure.empty() && isMoveSetupFailure(line)) result_.moveSetupFailure = display;
  printLine(stamp, display);
}

bool ScanOutputHandler::handleMovedLine(std::string_view line) {
  if (!endsWith(line, "'")) return false;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (!startsWith(line, it->path) || line.substr(it->path.size(), kMovedTo.size()) != kMovedTo) continue;
    // Output cut off right after "moved to '" (the client was stopped) names no destination.
    if (line.size() <= it->path.size() + kMovedTo.size()) continue;
    PendingFound found = std::move(*it);
    pending_.erase(it);
    const std::string& path = found.path;
    std::string_view destination = line.substr(path.size() + kMovedTo.size());
    destination.remove_suffix(1);
    if (settings_.quarantineOrTrash == "Q") {
      std::string location = settings_.quarantineLocation;
      if (location.empty()) location = settings_.moveFolder().value_or("");
      reportQuarantined(host_, found.display, location);
    } else {
      std::string files = settings_.trashFolder.empty() ? settings_.moveFolder().value_or("") : settings_.trashFolder;
      std::string original = aliasShown_.empty() || path != aliasShown_ ? path : aliasRaw_;
      std::string error;
      if (!writeTrashInfo(files, original, std::string(destination), &error)) {
        host_.platform().log.log("Cannot write the Trash record of " + safeText(original) + ": " + error);
      }
      reportTrashed(host_, safeText(path));
    }
    return true;
  }
  return false;
}

void ScanOutputHandler::noteAnswer(std::string_view line) {
  auto answer = [&](std::string_view path) {
    auto it = listed_->find(std::string(path));
    if (it == listed_->end()) return false;
    result_.answered.insert(*it);
    return true;
  };
  if (startsWith(line, kCannotAccess)) {
    answer(line.substr(kCannotAccess.size()));
    return;
  }
  if (startsWith(line, kWarningPrefix)) line.remove_prefix(kWarningPrefix.size());
  for (size_t at = line.find(": "); at != std::string_view::npos; at = line.find(": ", at + 1)) {
    if (listed_->count(std::string(line.substr(0, at))) == 0) continue;
    if (!isConnectionText(line.substr(at + 2))) answer(line.substr(0, at));
    return;
  }
}

}  // namespace pembrix
