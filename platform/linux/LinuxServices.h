// SPDX-License-Identifier: GPL-2.0-or-later
// Makers of the Linux services, one source file each, so that each service can grow on its own.
// Called on the main thread once the QApplication exists (except where said).
#pragma once

#include <memory>
#include <string>

namespace pembrix {

class Authorizer;
class Dialogs;
class Log;
class MountMonitor;
class NotificationService;
class ScriptingService;
class UiThread;
class Workspace;

// Notifications.cpp; `icon`: the notifications' app_icon (an icon name or a file URI), may be empty.
std::unique_ptr<NotificationService> makeNotificationService(Log& log, const std::string& icon = {});
std::unique_ptr<Workspace> makeWorkspace(Log& log);                           // Workspace.cpp
std::unique_ptr<MountMonitor> makeMountMonitor(Log& log, UiThread& ui);       // Mounts.cpp
std::unique_ptr<Authorizer> makeAuthorizer(Log& log);                         // Authorization.cpp
std::unique_ptr<Dialogs> makeDialogs(Log& log, const std::string& uiFolder);  // Dialogs.cpp
std::unique_ptr<ScriptingService> makeScriptingService(Log& log);             // ScriptingService.cpp
// A second start, before any QApplication exists: calls "showStatus" of the agent that owns the
// bus name, with a QCoreApplication of its own. Answers false with `error` when none answered.
bool askRunningAgentToShowItself(int& argc, char** argv, std::string* error);  // ScriptingService.cpp

}  // namespace pembrix
