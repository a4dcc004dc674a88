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
#include "platform/UiThread.h"
#include "statusmenu/StatusMenu.h"

#include <exception>

namespace pembrix {

// ---- freshclam's standard output

void FreshclamOutput::add(std::string_view chunk) {
  // A cut line is read as far as it goes: only its database words count.
  lines_.feed(chunk, [this](const SplitLine& split) { line(split.text); });
}

void FreshclamOutput::finish() {
  lines_.finish([this](const SplitLine& split) { line(split.text); });
}

// A database line, after freshclam's optional "DATE -> " prefix, is "NAME is up-to-date (…)",
// "NAME database is up-to-date (…)" or "NAME updated (version: …)".
void FreshclamOutput::line(std::string_view text) {
  if (text.find(" is up-to-date") != std::string_view::npos) {
    sawUpToDate_ = true;
  } else if (text.find(" updated (") != std::string_view::npos) {
    sawUpdated_ = true;
  }
}

int FreshclamOutput::outcomeKind(int exitStatus) const {
  if (exitStatus == 1) return kUpToDateKind;
  if (exitStatus != 0) return kErrorKind;
  return sawUpToDate_ && !sawUpdated_ ? kUpToDateKind : kUpdatedKind;
}

// ---- the update

void PembrixVaktor::updateVirusDefs() {
  bool idle = false;
  // Two updaters on one database folder spoil each other's downloads.
  if (!defsUpdateRunning_.compare_exchange_strong(idle, true)) {
    platform_.log.log("A virus definitions update is already running; the new request is refused");
    platform_.app.beep();
    return;
  }
  try {
    mainMenu_.startUpdate();
  } catch (...) {
    defsUpdateRunning_.store(false);
    throw;
  }
  try {
    startDetachedThread("defsUpdate", [this] { performDefsUpdate(); });
  } catch (const std::exception& e) {
    platform_.log.log(std::string("Cannot start the virus definitions update: ") + e.what());
    mainMenu_.stopUpdate();
    defsUpdateRunning_.store(false);
    platform_.app.beep();
  }
}

void PembrixVaktor::performDefsUpdate() {
  // On every path the update state ends, and only then may the next request start one.
  struct EndOfUpdate {
    PembrixVaktor& controller;
    ~EndOfUpdate() {
      controller.mainMenu_.stopUpdate();
      controller.defsUpdateRunning_.store(false);  // last: nothing of the controller is used after it
    }
  } endOfUpdate{*this};

  int kind = kErrorKind;
  try {
    std::optional<std::string> updater = freshclamPATH();
    if (!updater || !isReadableFile(*updater)) {
      displayDialog("noEngineWindow");
      return;
    }
    auto child = platform_.processes.create();
    LaunchError error;
    if (!child->launch(*updater, ClamavTools::freshclamArguments(updateLog()), ChildOutput::stdoutPipe, &error)) {
      platform_.log.log("Cannot start the virus definitions updater " + *updater + ": " + error.words);
    } else {
      // freshclam writes its own account into the update log; its standard output is read only
      // to tell "updated" from "already up to date".
      FreshclamOutput output;
      for (std::string chunk = child->readChunk(); !chunk.empty(); chunk = child->readChunk()) {
        output.add(chunk);
      }
      output.finish();
      kind = output.outcomeKind(child->waitUntilExit());
    }
  } catch (const std::exception& e) {
    platform_.log.log(std::string("The virus definitions update failed: ") + e.what());
    kind = kErrorKind;
  }

  const std::string& text = kind == kUpdatedKind    ? texts_.updateSuccessful
                            : kind == kUpToDateKind ? texts_.alreadyUpToDate
                                                    : texts_.unknownError;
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
