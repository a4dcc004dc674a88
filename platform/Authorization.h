// SPDX-License-Identifier: GPL-2.0-or-later
// Running a step with administrator rights, with the user's authorisation, and the file checks
// that decide which program may be given root.
#pragma once

#include <string>
#include <vector>

namespace pembrix {

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // Runs `path` with `arguments` as root after the user authorised it, and waits for it.
  // Answers false when the authorisation was refused or could not be asked for, or the step could
  // not be run or failed. Any thread but the user-interface thread.
  [[nodiscard]] virtual bool runPrivileged(const std::string& path, const std::vector<std::string>& arguments) = 0;
};

// Only root can put another file in place in `folder`: the folder and every folder above it,
// links resolved, are owned by root and writable by no one else (a sticky folder such as /tmp
// counts, since only root may rename root's entries in it).
bool onlyRootCanChangeFolder(const std::string& folder);

// `path` itself (not a link) is a regular file owned by root that neither group nor others can
// write: no program of the user can change it.
bool isRootOwnedFile(const std::string& path);

// `path` is a regular file owned by root with the set-user-ID bit, in a folder that only root
// can change: a program that already has its root rights.
bool isRootSetuidProgram(const std::string& path);

// `path` is root's and has the logger's rights already: the file capabilities
// cap_dac_read_search and cap_sys_admin (permitted and effective), or set-user-ID root.
bool hasLoggerRights(const std::string& path);

}  // namespace pembrix
