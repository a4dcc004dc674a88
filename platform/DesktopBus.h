// SPDX-License-Identifier: GPL-2.0-or-later
// Signals between the agent and its companion on the session bus, and sleep/wake from logind.
#pragma once

#include <functional>
#include <string>

namespace pembrix {

class DesktopBus {
 public:
  virtual ~DesktopBus() = default;
  // "PembrixVaktorShouldRestart" / "PembrixVaktorShouldQuit" from any sender and object path;
  // the handlers run on the user-interface thread. `onQuit` also runs once when the session bus
  // the agent was connected to goes away.
  virtual void observeControlSignals(std::function<void()> onRestart, std::function<void()> onQuit) = 0;
  virtual void stopObservingControlSignals() = 0;
  // Posts signal `name` on path /org/pembrix/Vaktor with `object` as its one string argument.
  virtual void postSignal(const std::string& name, const std::string& object) = 0;
  // logind's PrepareForSleep(true/false); handlers run on the user-interface thread.
  virtual void observeSleepAndWake(std::function<void()> onSleep, std::function<void()> onWake) = 0;
};

}  // namespace pembrix
