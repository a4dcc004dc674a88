// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's Qt application: the event loop on the main thread and the Linux services of
// platform/Platform.h. No Qt type shows here, so that the process entry stays plain C++.
#pragma once

#include "platform/Platform.h"

#include <functional>
#include <memory>

namespace pembrix {

class StatusItem;

class AgentApplication {
 public:
  AgentApplication(int& argc, char** argv);
  ~AgentApplication();

  Platform& platform();
  StatusItem& statusItem();
  // Called on the main thread when the framework terminates the agent (SIGTERM, session end).
  void setTerminationHandler(std::function<void()> handler);
  // Runs the event loop; `launched` runs on its first turn.
  int exec(std::function<void()> launched);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's first step: SIGTERM, SIGINT and SIGHUP are only noted until AgentApplication
// exists (which then quits in order at its first turn), so that none ends the agent half-started.
void noteTerminationSignalsEarly();
bool terminationSignalNoted();

// Where the agent's resources are: installed beside the executable, else this build's.
std::string agentResourcesFolder();

}  // namespace pembrix
