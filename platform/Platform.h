// SPDX-License-Identifier: GPL-2.0-or-later
// Every operating-system service the agent's classes use, handed to them at construction.
// The Linux implementations live in platform/linux/; tests hand in fakes.
#pragma once

namespace pembrix {

class Application;
class Authorizer;
class DesktopBus;
class Dialogs;
class FirstStart;
class Log;
class MountMonitor;
class NotificationService;
class Panels;
class PreferenceStore;
class ProcessLauncher;
class ProcessList;
class ScriptingService;
class Sleeper;
class StringCatalog;
class UiThread;
class Workspace;

struct Platform {
  Log& log;
  Sleeper& sleeper;
  ProcessLauncher& processes;
  UiThread& ui;
  Panels& panels;
  DesktopBus& bus;
  Application& app;
  StringCatalog& strings;
  PreferenceStore& prefs;
  NotificationService& notifications;
  Workspace& workspace;
  MountMonitor& mounts;
  Authorizer& authorizer;
  Dialogs& dialogs;
  ScriptingService& scripting;
  ProcessList& processList;
  FirstStart& firstStart;
};

}  // namespace pembrix
