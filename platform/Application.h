// SPDX-License-Identifier: GPL-2.0-or-later
// The application: its event loop, ending, beep, resources and the Dock icon.
#pragma once

#include <string>

namespace pembrix {

class Application {
 public:
  virtual ~Application() = default;
  // Ends the process at once with `status`; flushes standard output first.
  [[noreturn]] virtual void exitNow(int status) = 0;
  // The framework's normal termination (ends in the controller's quit), asked for only when the
  // agent relaunches itself: the next run takes over what this one leaves (its own clamd).
  virtual void requestTermination() = 0;
  // requestTermination was called: this quit is a relaunch's.
  virtual bool terminationRequested() const = 0;
  virtual void beep() = 0;
  // The folder of the agent's resources (interface files, images, strings, gfslogger).
  virtual std::string resourcesFolder() = 0;
  // The agent's own executable (/proc/self/exe).
  virtual std::string executablePath() = 0;
  // Makes the agent a foreground application with a taskbar window; answers 0 or an error code.
  virtual int showDockIcon() = 0;
};

}  // namespace pembrix
