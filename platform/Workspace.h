// SPDX-License-Identifier: GPL-2.0-or-later
// The desktop's workspace: opening files, revealing them, launching the companion. (The Trash
// button moves through the agent's own mover, scanner/DetectionMover.h, never by path.)
#pragma once

#include <string>
#include <vector>

namespace pembrix {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens a file or folder with its default application. User-interface thread.
  virtual bool openPath(const std::string& path) = 0;
  // Shows the files selected in the file manager, with one org.freedesktop.FileManager1.ShowItems
  // for all of them, or opens their folders when no file manager answers. Never waits for the
  // file manager. User-interface thread.
  virtual void revealPaths(const std::vector<std::string>& paths) = 0;
  void revealPath(const std::string& path) { revealPaths({path}); }
  // Launches the application with this desktop-file id.
  virtual bool launchApplication(const std::string& desktopId) = 0;
  // The application with this id owns its name on the session bus.
  virtual bool isApplicationActive(const std::string& desktopId) = 0;
};

}  // namespace pembrix
