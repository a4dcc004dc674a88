// SPDX-License-Identifier: GPL-2.0-or-later
// The virus-definitions update: one freshclam run per request, on a thread of its own.
#include "controller/DefsUpdate.h"

#include "controller/ClamavTools.h"
#include "controller/PembrixVaktor.h"
#include "platform/Application.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Panels.h"
#include "platform/Process.h"
#include "platform/Strings.h"
#include "platform/UiThread.h"
#include "statusmenu/StatusMenu.h"
#include "text/SafeText.h"

#include <exception>

namespace pembrix {

// ---- freshclam's output

const std::vector<FailureRule>& freshclamFailureTable() {
  // Words as ClamAV 1.4's freshclam and libcurl print them (recorded in tests/update/recorded).
  static const std::vector<FailureRule> table = {
      {UpdateFailure::diskFull, {"No space left on device", "Disk quota exceeded"}},
      {UpdateFailure::anotherUpdate, {"Failed to lock the log file", "Failed to lock the database"}},
      {UpdateFailure::noNetwork,
       {"Couldn't connect to server", "Couldn't resolve host", "Could not resolve host", "Timeout was reached",
        "Connection timed out", "Network is unreachable", "No route to host"}},
      {UpdateFailure::mirrorRefused,
       {"Blocked by CDN", "received error code 403", "received error code 429", "on cool-down", "Unexpected response (",
        "file not found", "Malformed CVD header", "Failed to find daily database"}},
      {UpdateFailure::cannotWrite,
       {"Permission denied", "must be writable", "Can't create freshclam.dat", "Failed to save freshclam.dat"}},
      {UpdateFailure::configuration, {"Can't open/parse the config file", "Parse error at line"}},
      {UpdateFailure::testFailed, {"Database test FAILED", "Malformed database"}},
  };
  return table;
}

void FreshclamOutput::add(std::string_view chunk) {
  // A cut line is read as far as it goes: only its words count.
  lines_.feed(chunk, [this](const SplitLine& split) { line(split.text); });
}

void FreshclamOutput::finish() {
  lines_.finish([this](const SplitLine& split) { line(split.text); });
}

namespace {

bool contains(std::string_view text, std::string_view words) { return text.find(words) != std::string_view::npos; }

// The words after freshclam's optional "DATE -> " stamp.
std::string_view afterStamp(std::string_view text) {
  auto arrow = text.find(" -> ");
  if (arrow != std::string_view::npos && arrow < 40) text.remove_prefix(arrow + 4);
  return text;
}

// freshclam writes some messages in two pieces on one line, the second with its own level and
// stamp ("Download failed (7) ERROR: DATE ->  Message: …"): the pieces, joined with "; ".
std::string withoutInnerStamps(std::string_view text) {
  std::string joined;
  for (;;) {
    std::size_t inner = std::string_view::npos, level = 0;
    for (std::string_view word : {std::string_view(" ERROR: "), std::string_view(" WARNING: ")}) {
      auto at = text.find(word);
      if (at == std::string_view::npos || at >= inner) continue;
      auto arrow = text.find(" -> ", at);
      if (arrow == std::string_view::npos || arrow - at > 48) continue;
      inner = at;
      level = arrow + 4 - at;
    }
    joined += text.substr(0, inner);
    if (inner == std::string_view::npos) return joined;
    joined += ";";
    text.remove_prefix(inner + level);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    joined += " ";
  }
}

}  // namespace

// A database line, after freshclam's optional "DATE -> " prefix, is "NAME is up-to-date (…)",
// "NAME database is up-to-date (…)" or "NAME updated (version: …)".
void FreshclamOutput::line(std::string_view text) {
  // A terminal's progress bar redraws with carriage returns; the last drawing counts.
  if (auto cr = text.rfind('\r'); cr != std::string_view::npos) text.remove_prefix(cr + 1);
  if (contains(text, " is up-to-date")) {
    sawUpToDate_ = true;
  } else if (contains(text, " updated (")) {
    sawUpdated_ = true;
  }
  const auto& table = freshclamFailureTable();
  for (std::size_t rank = 0; rank < table.size() && (failure_ == UpdateFailure::none || rank < failureRank_); ++rank) {
    bool named = false;
    for (auto words : table[rank].words) named = named || contains(text, words);
    if (named) {
      failure_ = table[rank].reason;
      failureRank_ = rank;
      break;
    }
  }
  if (firstError_.empty() && text.rfind("ERROR: ", 0) == 0) {
    firstError_ = withoutInnerStamps(afterStamp(text.substr(7)));
  }
  if (!onStep_) return;
  std::string_view words = afterStamp(text);
  if (words.rfind("Downloading ", 0) == 0) {
    std::string_view name = words.substr(12);
    name = name.substr(0, name.find(' '));
    onStep_(UpdateStep::downloading, std::string(name));
  } else if (words.rfind("Testing database", 0) == 0) {
    onStep_(UpdateStep::testing, {});
  } else if (words.rfind("Trying again", 0) == 0) {
    onStep_(UpdateStep::retrying, {});
  } else if (words.rfind("Trying to retrieve", 0) == 0 || words.rfind("Retrieving ", 0) == 0) {
    onStep_(UpdateStep::asking, {});
  }
}

int FreshclamOutput::outcomeKind(int exitStatus) const {
  if (exitStatus == 1) return kUpToDateKind;
  if (exitStatus != 0) return kErrorKind;
  return sawUpToDate_ && !sawUpdated_ ? kUpToDateKind : kUpdatedKind;
}

// ---- the update

namespace {

std::string withWords(std::string format, const std::string& words) {
  if (auto at = format.find("%@"); at != std::string::npos) format.replace(at, 2, words);
  return format;
}

}  // namespace

std::string PembrixVaktor::updateFailureText(UpdateFailure failure, const std::string& firstError,
                                             int exitStatus) const {
  const StringCatalog& strings = platform_.strings;
  std::string reason;
  switch (failure) {
    case UpdateFailure::diskFull:
      reason = strings.text("UPDATE_REASON_DISK_FULL", "the disk that holds the definitions is full");
      break;
    case UpdateFailure::anotherUpdate:
      reason = strings.text("UPDATE_REASON_ANOTHER_UPDATE", "another update of these definitions is running");
      break;
    case UpdateFailure::noNetwork:
      reason = strings.text("UPDATE_REASON_NO_NETWORK", "the update server cannot be reached (no network?)");
      break;
    case UpdateFailure::mirrorRefused:
      reason = strings.text("UPDATE_REASON_MIRROR_REFUSED", "the update server refused to send definitions");
      break;
    case UpdateFailure::cannotWrite:
      reason = strings.text("UPDATE_REASON_CANNOT_WRITE", "the definitions folder or the update log cannot be written");
      break;
    case UpdateFailure::configuration:
      reason = strings.text("UPDATE_REASON_CONFIGURATION", "the updater cannot read its configuration");
      break;
    case UpdateFailure::testFailed:
      reason = strings.text("UPDATE_REASON_TEST_FAILED", "the downloaded definitions did not load");
      break;
    case UpdateFailure::none:
      if (!firstError.empty()) {
        reason = withWords(strings.text("UPDATE_REASON_UPDATER_SAID", "the updater said: %@"), safeText(firstError));
      } else if (exitStatus > 128) {
        reason = withWords(strings.text("UPDATE_REASON_ENDED", "the updater was ended by signal %@"),
                           std::to_string(exitStatus - 128));
      } else {
        // Nothing names a reason: the update log may.
        return texts_.unknownError;
      }
      break;
  }
  return withWords(strings.text("UPDATE_FAILED_BECAUSE", "The virus definitions could not be updated: %@."), reason);
}

void PembrixVaktor::updateVirusDefs() {
  if (startDefsUpdate(/*automatic=*/false)) return;
  platform_.log.log("A virus definitions update is already running; the new request is refused");
  std::string words = platform_.strings.text(
      "UPDATE_ALREADY_RUNNING",
      "A virus definitions update is already running; the status icon's tooltip shows how far it is.");
  if (!displayGrowlDialogWithTitleAndDescription(kStatusKind, words, "update-running")) platform_.app.beep();
}

bool PembrixVaktor::startDefsUpdate(bool automatic) {
  bool idle = false;
  // Two updaters on one database folder spoil each other's downloads.
  if (!defsUpdateRunning_.compare_exchange_strong(idle, true)) return false;
  try {
    mainMenu_.startUpdate();
  } catch (...) {
    defsUpdateRunning_.store(false);
    throw;
  }
  try {
    startDetachedThread("defsUpdate", [this, automatic] { performDefsUpdate(automatic); });
  } catch (const std::exception& e) {
    platform_.log.log(std::string("Cannot start the virus definitions update: ") + e.what());
    mainMenu_.stopUpdate();
    defsUpdateRunning_.store(false);
    platform_.app.beep();
  }
  return true;
}

void PembrixVaktor::performDefsUpdate(bool automatic) {
  // On every path the update state ends, and only then may the next request start one.
  struct EndOfUpdate {
    PembrixVaktor& controller;
    ~EndOfUpdate() {
      controller.mainMenu_.setUpdateProgress("");
      controller.mainMenu_.stopUpdate();
      controller.defsUpdateRunning_.store(false);  // last: nothing of the controller is used after it
    }
  } endOfUpdate{*this};

  int kind = kErrorKind;
  std::string text;
  try {
    std::optional<std::string> updater = freshclamPATH();
    if (!updater || !isReadableFile(*updater)) {
      displayDialog("noEngineWindow");
      return;
    }
    auto child = platform_.processes.create();
    LaunchError error;
    // Both streams into one pipe: freshclam's ERROR:/WARNING: lines go to standard error, and a
    // few (a lock it cannot take) to standard output. --stdout would move freshclam's own lines
    // but not what libclamav and libcurl print on standard error.
    if (!child->launch(*updater, ClamavTools::freshclamArguments(updateLog()), ChildOutput::mergedPipe, &error)) {
      platform_.log.log("Cannot start the virus definitions updater " + *updater + ": " + error.words);
    } else {
      const StringCatalog& strings = platform_.strings;
      FreshclamOutput output([this, &strings](UpdateStep step, const std::string& name) {
        switch (step) {
          case UpdateStep::asking:
            mainMenu_.setUpdateProgress(strings.text("UPDATE_STEP_ASKING", "asking the update server"));
            break;
          case UpdateStep::retrying:
            mainMenu_.setUpdateProgress(
                strings.text("UPDATE_STEP_RETRYING", "the update server does not answer; trying again"));
            break;
          case UpdateStep::downloading:
            mainMenu_.setUpdateProgress(
                withWords(strings.text("UPDATE_STEP_DOWNLOADING", "downloading %@"), safeText(name)));
            break;
          case UpdateStep::testing:
            mainMenu_.setUpdateProgress(strings.text("UPDATE_STEP_TESTING", "testing the new definitions"));
            break;
        }
      });
      for (std::string chunk = child->readChunk(); !chunk.empty(); chunk = child->readChunk()) {
        output.add(chunk);
      }
      output.finish();
      const int status = child->waitUntilExit();
      kind = output.outcomeKind(status);
      if (kind == kErrorKind) {
        text = updateFailureText(output.failure(), output.firstError(), status);
        platform_.log.log("The virus definitions update failed (freshclam status " + std::to_string(status) + "): " +
                          text + (output.firstError().empty() ? "" : " freshclam: " + safeText(output.firstError())));
      }
    }
  } catch (const std::exception& e) {
    platform_.log.log(std::string("The virus definitions update failed: ") + e.what());
    kind = kErrorKind;
  }

  if (kind == kUpdatedKind) text = texts_.updateSuccessful;
  if (kind == kUpToDateKind) text = texts_.alreadyUpToDate;
  if (text.empty()) text = texts_.unknownError;
  // The definitions' age follows the update (clamd has been told to reload).
  wakeTimekeeping();
  if (automatic && kind == kUpToDateKind) {
    // Nothing for the user to act on, every few hours.
    platform_.log.log("Automatic virus definitions update: already up to date");
    return;
  }
  try {
    // The window tells the outcome when no server runs, or when the server turns the
    // notification down (known later, on the notification service's thread).
    auto showWindow = [this, text] {
      Panels& panels = platform_.panels;
      platform_.ui.post([&panels, text] { panels.setPanelText("updateWindow", "updateWindowText", text); });
      displayDialog("updateWindow");
    };
    if (!displayGrowlDialogWithTitleAndDescription(kind, text, {}, showWindow)) showWindow();
  } catch (const std::exception& e) {
    platform_.log.log(std::string("Cannot tell the outcome of the virus definitions update: ") + e.what());
  }
}

}  // namespace pembrix
