// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/update/UpdateTestSupport.h"

#include <chrono>
#include <thread>

namespace pembrix::test {

LaunchedController& LaunchedController::instance() {
  // Never destroyed: threads it started keep using it until the process ends.
  static LaunchedController* launched = new LaunchedController();
  return *launched;
}

LaunchedController::LaunchedController() {
  tp.strings.texts = {
      {"SUCCESSFUL", kUpdatedText}, {"ALREADY_UP_TO_DATE", kUpToDateText}, {"UNKNOWN_ERROR", kUpdateErrorText}};
  tp.ui.immediate = false;
  // The dispatcher's cycle sleeps; parked there, it costs nothing.
  tp.sleeper.onSleep = [](std::chrono::milliseconds) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  };
  tp.processList.set({});
  programs.installInto(tp.processes);
  controller = std::make_unique<PembrixVaktor>(tp.platform, rooms, menu);
  controller->applicationDidFinishLaunching();
  tp.ui.runPending();
}

}  // namespace pembrix::test
