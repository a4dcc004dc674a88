// SPDX-License-Identifier: GPL-2.0-or-later
// What the status menu asks of the rest of the agent: the actions of its items, the scan count
// its animation follows, and the update log it opens. The agent hands in the controller
// (ControllerMenuHost); tests hand in the controller over fakes, or their own.
#pragma once

#include "platform/Threads.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pembrix {

class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // The menu's items; the user-interface thread.
  virtual void startWatcher() = 0;
  virtual void stopWatcher() = 0;
  virtual void restartWatcher() = 0;
  virtual void abortScans() = 0;
  virtual void updateVirusDefs() = 0;
  virtual void openApp() = 0;
  virtual void openPrefs() = 0;
  // The companion at its Quarantine page.
  virtual void openQuarantine() { openPrefs(); }
  virtual void quitFromMenu() = 0;
  // The region the scan count changes in, and the count itself (running scans and updates).
  // Any thread.
  virtual ConditionLock& throbberLock() = 0;
  virtual std::int32_t scannerCount() const = 0;
  virtual void modifyScannerCountBy(std::int32_t delta) = 0;
  // The definitions-update log the preferences name, or none. Any thread.
  virtual std::optional<std::string> updateLog() const = 0;
};

}  // namespace pembrix
