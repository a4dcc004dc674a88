// SPDX-License-Identifier: GPL-2.0-or-later
// What the controller asks of the status menu: the menu's folder list, its item enabling and
// the animation loop's update state. The Throbber is the one implementation. Every operation
// may be called from any thread; changes reach the widgets through the user-interface thread.
#pragma once

#include <cstddef>
#include <string>

namespace pembrix {

class MenuHost;

class StatusMenu {
 public:
  virtual ~StatusMenu() = default;
  // Body of the animation thread; never returns.
  virtual void mainLoop(MenuHost& host) = 0;
  virtual void clearMenu() = 0;
  virtual void setNumItemsToWatch(int count) = 0;
  virtual void addToMenuWithObjectToWatch(const std::string& path, const std::string& object) = 0;
  virtual void setReady() = 0;
  // State codes of MenuStates.h; any other code changes nothing.
  virtual void enableMenuItems(int stateCode) = 0;
  // Around a definitions update: each runs inside the Throbber's update region (taken there),
  // raising and lowering the controller's scanner count. Any thread; hold no lock.
  virtual void startUpdate() = 0;
  virtual void stopUpdate() = 0;
  // What a running update is doing ("" for nothing said), shown in the tooltip while it runs.
  virtual void setUpdateProgress(const std::string& words) { (void)words; }
  // Words about preferences that cannot be used ("" for none), shown in the tooltip with the
  // state until the next reading replaces them.
  virtual void setPreferenceWarning(const std::string& words) { (void)words; }
  // How old the virus definitions are ("Virus definitions: 3 days old"; "" when not known), in
  // the menu and the tooltip. Any thread.
  virtual void setDefinitionsAge(const std::string& words) { (void)words; }
  // Words about folders that a walk had to leave out ("" for none), shown like the above.
  virtual void setWalkWarning(const std::string& words) { (void)words; }
  // Scans on demand run, with `done` of `total` files answered so far; `running` false once none
  // runs. Any thread; takes only the menu's own lock.
  virtual void setOnDemand(bool running, std::uint32_t done, std::uint32_t total) {
    (void)running, (void)done, (void)total;
  }
  // Why the engine cannot be used at all (an untrusted clamd socket), "" for nothing. Any thread.
  virtual void setEngineWarning(const std::string& words) { (void)words; }
  // Restarts watching through the controller only while the restart item is enabled; answers
  // whether it did.
  virtual bool canRestartFromAS() = 0;
  // A catch-up walk of the watched folders runs (with the files it queued so far) or ended.
  virtual void setCheckingFolders(bool checking, std::size_t queued) = 0;
  // Why watching is stopped ("" for no reason given), shown first in the tooltip, after the
  // not-watching state, until watching starts again.
  virtual void setNotWatchingReason(const std::string& reason) = 0;
};

}  // namespace pembrix
