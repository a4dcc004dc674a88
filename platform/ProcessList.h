// SPDX-License-Identifier: GPL-2.0-or-later
// The processes running on this machine, as the kernel shows them (/proc on Linux): what each
// runs, its command line and its real user, never a lister's text output.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pembrix {

struct ProcessInfo {
  long pid = 0;
  std::string name;                    // the kernel's short name ("comm"), set from the executable
  std::string executable;              // the file it runs; empty where the kernel does not tell us
  std::vector<std::string> arguments;  // the command line as given, argv[0] first
  std::string workingFolder;           // empty where the kernel does not tell us
  std::optional<unsigned> realUid;
  bool operator==(const ProcessInfo&) const = default;
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Every process that can be seen now, except kernel threads and processes that ended while
  // they were read. Never throws. Any thread.
  virtual std::vector<ProcessInfo> processes() = 0;
  // The agent's own real user ID.
  virtual unsigned ownRealUid() = 0;
  // Whether the process `pid` has ended: gone, or a zombie, which holds no file or socket any
  // more. Never throws. Any thread.
  virtual bool hasEnded(long pid) = 0;
};

ProcessList& realProcessList();

// One process from the texts of its /proc/PID/cmdline and /proc/PID/status (what any process
// can write into its own command line); none for a kernel thread or a zombie, which have no
// command line. The executable and the working folder are left to the caller.
std::optional<ProcessInfo> processInfoFromProc(long pid, const std::string& cmdline, const std::string& status);

}  // namespace pembrix
