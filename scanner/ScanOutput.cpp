// SPDX-License-Identifier: GPL-2.0-or-later
#include "scanner/ScanOutput.h"

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "scanner/DetectionMover.h"
#include "scanner/InfectionReports.h"
#include "scanner/QuarantineIndex.h"
#include "scanner/ScanHost.h"
#include "scanner/TrashInfo.h"
#include "text/SafeText.h"
#include "text/ScanLogLine.h"

#include <array>

namespace pembrix {
namespace {

constexpr std::string_view kFoundSuffix = " FOUND";
constexpr std::string_view kLimitExceeded = "Heuristics.Limits.Exceeded.";
constexpr std::string_view kClean = ": OK";
constexpr std::string_view kCannotAccess = "ERROR: Can't access file ";
constexpr std::string_view kWarningPrefix = "WARNING: ";
// clamd's answer to a stream longer than its own StreamMaxLength; clamdscan prints it without
// the file's name.
constexpr std::string_view kStreamLimit = "INSTREAM size limit exceeded. ERROR";
constexpr std::string_view kUnnamedStreamLimit = "Failed to parse reply: \"INSTREAM size limit exceeded. ERROR\"";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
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

// No "." or ".." component: a path below a folder by its text is below it on the disk too.
bool hasNoDotComponent(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

// Splits at the last colon, as a path may hold ": " itself, and rejects a signature with a space
// in it. handleFoundLine relies on this check for its own offsets.
bool isInfectionLine(std::string_view line) {
  if (!endsWith(line, kFoundSuffix) || startsWith(line, "ERROR: ") || startsWith(line, kWarningPrefix)) return false;
  std::string_view head = line.substr(0, line.size() - kFoundSuffix.size());
  size_t colon = head.rfind(':');
  // The length test also keeps head[colon + 1] within bounds when the colon is the last character.
  if (colon == std::string_view::npos || colon == 0 || colon + 2 > head.size() || head[colon + 1] != ' ') return false;
  std::string_view signature = head.substr(colon + 2);
  return !signature.empty() && signature.find(' ') == std::string_view::npos;
}

// "Heuristics.Limits.Exceeded.MaxFileSize" gives "MaxFileSize"; the bare prefix gives nullopt. The
// result points into the caller's text.
std::optional<std::string_view> exceededLimit(std::string_view signature) {
  if (!startsWith(signature, kLimitExceeded) || signature.size() == kLimitExceeded.size()) return std::nullopt;
  return signature.substr(kLimitExceeded.size());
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

ScanOutputHandler::ScanOutputHandler(ScanHost& host, const BatchSettings& settings, const ListedPaths* listed,
                                     RestartDaemon restart)
    : host_(host), settings_(settings), listed_(listed), restart_(std::move(restart)) {}

void ScanOutputHandler::setAlias(std::string shown, std::string raw) {
  aliasShown_ = std::move(shown);
  aliasRaw_ = std::move(raw);
}

void ScanOutputHandler::dealWithOutput(std::string_view chunk) {
  std::string stamp = scanLogStamp();
  splitter_.feed(chunk, [&](const SplitLine& line) { handleSplitLine(line, stamp); });
}

void ScanOutputHandler::endOfOutput() {
  if (splitter_.holdsTail()) {
    std::string stamp = scanLogStamp();
    splitter_.finish([&](const SplitLine& line) { handleSplitLine(line, stamp); });
  }
}

void ScanOutputHandler::handleSplitLine(const SplitLine& line, const std::string& stamp) {
  if (!line.cut) {
    handleLine(line.text, stamp);
    return;
  }
  // Longer than any result for a listed path: logged as cut, and it answers for no file.
  printScanText(host_.platform().log, stamp, std::string(kClientSaid) + withCutMark(line.text, splitter_.bound()));
}

std::optional<MoveSource> ScanOutputHandler::listedSource(const std::string& path) const {
  if (!listed_ || path.empty() || path[0] != '/') return std::nullopt;
  const std::string raw = !aliasShown_.empty() && path == aliasShown_ ? aliasRaw_ : path;
  if (auto it = listed_->find(path); it != listed_->end()) {
    MoveSource source{raw, parentPath(raw), {}, std::nullopt};
    if (it->second) {
      source.anchorId = it->second->parent;
      source.file = it->second->self;
    } else {
      source.anchor.clear();  // nothing recorded: the move finds it changed
    }
    return source;
  }
  if (!hasNoDotComponent(path)) return std::nullopt;
  // A listed folder (a volume root) holds the files the client names below it.
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    auto it = listed_->find(path.substr(0, slash));
    if (it == listed_->end()) continue;
    MoveSource source{raw, it->first, {}, std::nullopt};
    if (it->second) {
      source.anchorId = it->second->self;
    } else {
      source.anchor.clear();
    }
    return source;
  }
  return std::nullopt;
}

// The colon must follow the alias directly, so an alias "/t/a" leaves the line "/t/ab: OK"
// unchanged.
std::string ScanOutputHandler::rawFileLine(std::string_view line) const {
  if (!aliasShown_.empty() && startsWith(line, aliasShown_) && line.size() > aliasShown_.size() &&
      line[aliasShown_.size()] == ':') {
    return aliasRaw_ + std::string(line.substr(aliasShown_.size()));
  }
  return std::string(line);
}

bool ScanOutputHandler::overUnreportedMaxFileSize(std::string_view line) const {
  std::string path = rawFileLine(line);
  path.resize(path.size() - kClean.size());
  FileInfo info = fileInfo(path);
  return info.exists && !info.isDirectory &&
         static_cast<std::uint64_t>(info.size) > settings_.parameters->unreportedMaxFileSize;
}

void ScanOutputHandler::handleFoundLine(std::string_view line, const std::string& stamp) {
  std::string_view head = line.substr(0, line.size() - kFoundSuffix.size());
  auto colon = static_cast<size_t>(getLastColon(head));
  std::string path(line.substr(0, colon));
  std::optional<MoveSource> source = listedSource(path);
  if (!source) {
    // Not a file of this run: a name with a line feed in it, or the words of something else.
    printScanText(host_.platform().log, stamp, std::string(kClientSaid) + std::string(line));
    return;
  }
  std::string answered;
  noteAnswer(line, &answered);
  // The line is this file's own result only when it names the listed file, not one below it.
  if (answered != path) answered.clear();
  std::string_view signature = head.substr(colon + 2);
  std::string raw = rawPath(path);
  std::string shownPath = safeText(raw);
  Log& log = host_.platform().log;
  if (auto limit = exceededLimit(signature)) {
    // Part of the file was skipped: it is neither clean nor known to be infected.
    printResult(scanLogLine(stamp, raw, "not scanned whole: over the engine's " + std::string(*limit)),
                {LineKind::notScannedWhole, raw, "not scanned whole: over the engine's " + std::string(*limit), {}},
                answered, FileVerdict::notScanned);
    reportNotScannedWhole(host_, shownPath, std::string(*limit));
    return;
  }
  std::string display = safeText(rawFileLine(line));
  // Asked before the result is told: the host forgets an asked-for file once it has its result.
  InfectedAction action = settings_.action;
  if (action != InfectedAction::report && host_.keepInPlace(raw)) action = InfectedAction::report;
  QuarantineIndex* index = host_.quarantineIndex();
  if (index && index->isExempt(raw)) {
    // The user restored this very content: it stays, and the line says why.
    const std::string words = std::string(signature) + " FOUND: " + kLeftInPlaceWords;
    printResult(scanLogLine(stamp, raw, words), {LineKind::found, raw, "FOUND", std::string(signature)}, answered,
                FileVerdict::infected);
    return;
  }
  printResult(scanLogText(stamp, rawFileLine(line)), {LineKind::found, raw, "FOUND", std::string(signature)}, answered,
              FileVerdict::infected);
  if (action == InfectedAction::report) {
    reportFound(host_, rawFileLine(line), display, *source);
    return;
  }
  const MoveRecord record{index, std::string(signature)};
  MovedFile moved = action == InfectedAction::quarantine
                        ? moveIntoFolder(*source, settings_.quarantineFolder, record)
                        : moveIntoTrash(*source, settings_.parameters->trashFolder, TrashPlace::anywhere, record);
  if (!moved.moved) {
    // Still where it was: the user must hear of it as found and can act on it.
    printScanLine(log, stamp, raw, "not moved: " + safeText(moved.error), LineKind::error);
    reportFound(host_, rawFileLine(line), display, *source);
    return;
  }
  printScanLine(log, stamp, raw, "moved to '" + safeText(moved.destination) + "'", LineKind::action);
  if (action == InfectedAction::quarantine) {
    reportQuarantined(host_, display, settings_.quarantineFolder, moved.destination);
  } else {
    reportTrashed(host_, display);
  }
}

std::string ScanOutputHandler::rawPath(const std::string& shown) const {
  return !aliasShown_.empty() && shown == aliasShown_ ? aliasRaw_ : shown;
}

void ScanOutputHandler::printResult(const std::string& text, const LineFacts& facts, const std::string& path,
                                    FileVerdict verdict) {
  host_.platform().log.printLine(text, facts);
  if (path.empty()) return;
  host_.fileAnswered(rawPath(path), verdict, text.substr(0, text.size() - 1));
}

void ScanOutputHandler::passed(std::string_view path) {
  for (size_t i = inFlight_; i < order_.size(); ++i) {
    if (order_[i] == path) {
      inFlight_ = i + 1;
      return;
    }
  }
}

bool ScanOutputHandler::cutByStream(const std::string& path) const {
  FileInfo info = fileInfo(path);
  return info.exists && !info.isDirectory &&
         static_cast<std::uint64_t>(info.size) > settings_.parameters->streamMaxLength;
}

bool ScanOutputHandler::handleStreamLimitLine(std::string_view line, const std::string& stamp) {
  if (!listed_) return false;
  std::string file;
  if (line == kUnnamedStreamLimit) {
    // Named by no one: the file in flight, when the client streams them one after the other.
    if (settings_.parameters->streamMaxLength == 0 || inFlight_ >= order_.size()) return false;
    file = order_[inFlight_];
  } else if (endsWith(line, kStreamLimit) && line.size() > kStreamLimit.size() + 2 &&
             line.substr(line.size() - kStreamLimit.size() - 2, 2) == ": ") {
    file = std::string(line.substr(0, line.size() - kStreamLimit.size() - 2));
  } else {
    return false;
  }
  if (!listed_->count(file)) return false;
  std::string raw = rawFileLine(file + ":");
  raw.pop_back();
  result_.answered.insert(file);
  if (line == kUnnamedStreamLimit && fileInfo(raw).isDirectory) {
    // A listed folder (a volume): the client is still inside it, at a file it does not name.
    const std::string words = "not scanned whole: a file in it is larger than the engine accepts";
    printResult(scanLogLine(stamp, raw, words), {LineKind::notScannedWhole, raw, words, {}}, file,
                FileVerdict::notScanned);
    reportNotScannedWhole(host_, safeText(raw), "StreamMaxLength");
    return true;
  }
  passed(file);
  const std::string words = "not scanned: larger than the engine accepts";
  printResult(scanLogLine(stamp, raw, words), {LineKind::notScanned, raw, words, {}}, file, FileVerdict::notScanned);
  host_.displayGrowlDialogWithTitleAndDescription(kNotScannedKind, safeText(raw) + ": larger than the engine accepts");
  return true;
}

void ScanOutputHandler::handleLine(std::string_view line, const std::string& stamp) {
  if (handleStreamLimitLine(line, stamp)) return;
  if (isInfectionLine(line)) {
    handleFoundLine(line, stamp);
    return;
  }
  if (endsWith(line, kClean) && !listedSource(std::string(line.substr(0, line.size() - kClean.size())))) {
    printScanText(host_.platform().log, stamp, std::string(kClientSaid) + std::string(line));
    return;
  }
  std::string answered;
  bool aboutAFile = listed_ && noteAnswer(line, &answered);
  if (aboutAFile && versionsBefore_ && endsWith(line, kClean)) {
    std::string raw = rawFileLine(line);
    raw.resize(raw.size() - kClean.size());
    // An OK is for the bytes the engine read: a file written, replaced or touched since the
    // worker looked gets no verdict for its old content.
    if (auto before = versionsBefore_->find(raw); before != versionsBefore_->end()) {
      auto now = regularFileVersion(raw);
      if (!now || !(*now == before->second)) {
        result_.changed.push_back(raw);
        return;
      }
    }
  }

  std::string display = safeText(rawFileLine(line));
  if (line.empty()) return;
  if (line.size() <= 5) {
    printScanText(host_.platform().log, stamp, rawFileLine(line));
    return;
  }
  if (isLostDaemonLine(line)) {
    result_.lostDaemon = true;
    // A streaming client tries each file anew and says so once per file.
    if (settings_.parameters->streamMaxLength > 0 && inFlight_ < order_.size()) ++inFlight_;
    // One restart per batch: the client prints this for every file left in its list.
    if (sawLostDaemonLine_) return;
    sawLostDaemonLine_ = true;
    if (restart_ && restart_()) {
      const std::string words = "clamd appears to have died - attempting restart...";
      printScanText(host_.platform().log, stamp, words, {LineKind::error, {}, words, {}});
    } else {
      printScanText(host_.platform().log, stamp, rawFileLine(line));
    }
    return;
  }
  if (isSummaryLine(line)) return;
  if (settings_.parameters->streamMaxLength > 0 && endsWith(line, kClean)) {
    std::string raw = rawFileLine(line);
    raw.resize(raw.size() - kClean.size());
    if (cutByStream(raw)) {
      // The client sent only the first StreamMaxLength bytes; "OK" speaks for those alone.
      const std::string words = "not scanned whole: longer than the stream's StreamMaxLength (" +
                                std::to_string(settings_.parameters->streamMaxLength) + " bytes)";
      printResult(scanLogLine(stamp, raw, words), {LineKind::notScannedWhole, raw, words, {}}, answered,
                  FileVerdict::notScanned);
      reportNotScannedWhole(host_, safeText(raw), "StreamMaxLength");
      return;
    }
  }
  if (settings_.parameters->unreportedMaxFileSize > 0 && endsWith(line, kClean) && overUnreportedMaxFileSize(line)) {
    std::string raw = rawFileLine(line);
    raw.resize(raw.size() - kClean.size());
    printResult(scanLogLine(stamp, raw, "not scanned whole: over the engine's MaxFileSize"),
                {LineKind::notScannedWhole, raw, "not scanned whole: over the engine's MaxFileSize", {}}, answered,
                FileVerdict::notScanned);
    reportNotScannedWhole(host_, safeText(raw), "MaxFileSize");
    return;
  }
  if (line == "ERROR: Communication error" || endsWith(line, ": no reply from clamd")) {
    result_.connectionTrouble = true;
  }
  if (result_.moveSetupFailure.empty() && isMoveSetupFailure(line)) result_.moveSetupFailure = display;
  // The client's own words when it scans nothing ("ERROR: Can't parse clamd configuration file").
  if (!aboutAFile && result_.clientReason.empty()) result_.clientReason = display;
  FileVerdict verdict = endsWith(line, kClean) ? FileVerdict::clean : FileVerdict::notScanned;
  printResult(scanLogText(stamp, rawFileLine(line)), factsOfClientLine(line, aboutAFile), answered, verdict);
}

// What a line of the client's that is no detection says: a file's clean result, an error about a
// file or about the engine, or other words.
LineFacts ScanOutputHandler::factsOfClientLine(std::string_view line, bool aboutAFile) const {
  const std::string raw = rawFileLine(line);
  if (aboutAFile && endsWith(line, kClean)) {
    if (auto source = listedSource(std::string(line.substr(0, line.size() - kClean.size())))) {
      return {LineKind::clean, source->path, "OK", {}};
    }
  }
  if (startsWith(line, kCannotAccess)) {
    const std::string shown(line.substr(kCannotAccess.size()));
    auto source = listedSource(shown);
    return {LineKind::error, source ? source->path : shown, raw, {}};
  }
  if (aboutAFile && endsWith(line, " ERROR")) {
    for (size_t at = line.find(": "); at != std::string_view::npos; at = line.find(": ", at + 1)) {
      if (auto source = listedSource(std::string(line.substr(0, at)))) {
        return {LineKind::error, source->path, std::string(line.substr(at + 2)), {}};
      }
    }
  }
  if (startsWith(line, "ERROR: ")) return {LineKind::error, {}, raw, {}};
  return {LineKind::agent, {}, raw, {}};
}

bool ScanOutputHandler::noteAnswer(std::string_view line, std::string* answered) {
  // `ends`: the line is about the listed path itself, so the client has moved past it.
  auto answer = [&](std::string_view path, bool ends = true) {
    auto it = listed_->find(std::string(path));
    if (it == listed_->end()) return false;
    result_.answered.insert(it->first);
    if (answered) *answered = it->first;
    if (ends) passed(path);
    return true;
  };
  if (startsWith(line, kCannotAccess)) return answer(line.substr(kCannotAccess.size()));
  if (startsWith(line, kWarningPrefix)) line.remove_prefix(kWarningPrefix.size());
  for (size_t at = line.find(": "); at != std::string_view::npos; at = line.find(": ", at + 1)) {
    if (listed_->count(std::string(line.substr(0, at))) == 0) continue;
    if (isConnectionText(line.substr(at + 2))) {  // about the file, but no answer
      passed(line.substr(0, at));
      return true;
    }
    return answer(line.substr(0, at));
  }
  // A listed folder (a volume root) is answered by any line about a file below it: the client
  // names only the infected files of a folder.
  size_t colon = line.rfind(": ");
  if (colon == std::string_view::npos || colon == 0 || line[0] != '/') return false;
  if (isConnectionText(line.substr(colon + 2))) return false;
  std::string_view folder = line.substr(0, colon);
  for (size_t slash = folder.rfind('/'); slash != std::string_view::npos && slash > 0; slash = folder.rfind('/')) {
    folder = folder.substr(0, slash);
    if (answer(folder, false)) {
      if (answered) answered->clear();  // a line about a file below it is not the folder's result
      return true;
    }
  }
  return false;
}

}  // namespace pembrix
