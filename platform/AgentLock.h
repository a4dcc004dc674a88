// SPDX-License-Identifier: GPL-2.0-or-later
// One agent per user: an exclusive lock on a file in the user's runtime folder. The lock belongs
// to the open file, which no child inherits, so it ends with the agent's process however it ends.
#pragma once

#include <string>

namespace pembrix {

class AgentLock {
 public:
  enum class Outcome { held, heldByAnother, interrupted, failed };

  AgentLock() = default;
  ~AgentLock();
  AgentLock(const AgentLock&) = delete;
  AgentLock& operator=(const AgentLock&) = delete;

  // "$XDG_RUNTIME_DIR/pembrix-vaktor.lock"; without a runtime folder, the same name in the log
  // folder, which is this user's own.
  static std::string defaultPath();

  // Takes the lock at `path`, making the file when needed. With `waitForHolder` it blocks until
  // a holder has ended (an agent relaunched by its predecessor); otherwise a held lock answers
  // heldByAnother at once. A signal during the wait answers interrupted. `error` tells why it
  // failed.
  Outcome acquire(const std::string& path, bool waitForHolder, std::string* error);

 private:
  int fd_ = -1;
};

}  // namespace pembrix
