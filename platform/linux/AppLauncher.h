// SPDX-License-Identifier: GPL-2.0-or-later
// Launching the companion by its desktop-file id, and whether it runs (GIO, in its own source
// file: GIO's headers do not compile after Qt's).
#pragma once

#include <optional>
#include <string>

namespace pembrix {

class Log;

// Launches the application whose desktop file is `desktopId`.desktop (in $XDG_DATA_HOME or
// $XDG_DATA_DIRS /applications). Answers false, and logs why, when there is no such application
// or it cannot be started. Does not wait for it. User-interface thread.
bool launchDesktopApplication(const std::string& desktopId, Log& log);

// The executable `name` of the same install as `agentExecutable`: beside it in PREFIX/bin, or
// `buildExecutable` when the agent is the build tree's (`buildAgent`). None otherwise.
std::optional<std::string> executableOfSameInstall(const std::string& agentExecutable, const std::string& name,
                                                   const std::string& buildAgent, const std::string& buildExecutable);

// Launches the executable at `path` (no arguments), as the application `desktopId`; answers false,
// and logs why, when it cannot be started. User-interface thread.
bool launchExecutable(const std::string& path, const std::string& desktopId, Log& log);

// Whether some connection owns `busName` on the session bus: the companion owns its desktop-file
// id as its bus name while it runs. Any thread; false when there is no session bus.
bool sessionBusNameHasOwner(const std::string& busName, Log& log);

}  // namespace pembrix
