// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's scripting entry: on the session bus it owns the name org.pembrix.Vaktor and offers,
// on object /org/pembrix/Vaktor, interface org.pembrix.Vaktor, the method "restartWatchingViaAS"
// (no arguments, answers a string) and "showStatus" (no arguments, no answer). A method and not a property, so that reading properties
// (GetAll, bus browsers) never restarts anything.
#pragma once

#include <functional>
#include <string>

namespace pembrix {

class ScriptingService {
 public:
  virtual ~ScriptingService() = default;
  // User-interface thread, once. `restartWatchingViaAS` runs on the user-interface thread for
  // each call and its answer is the reply. Answers false (and logs why) when the bus, the name
  // or the object cannot be had; the agent then runs without its scripting entry.
  virtual bool publish(std::function<std::string()> restartWatchingViaAS) = 0;
  // Before publish: what the method "showStatus" does (a second start asks the running agent to
  // show itself with it). Runs on the user-interface thread.
  virtual void onShowStatus(std::function<void()> showStatus) { (void)showStatus; }
};

}  // namespace pembrix
