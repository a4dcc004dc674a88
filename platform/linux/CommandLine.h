// SPDX-License-Identifier: GPL-2.0-or-later
// The command line of the Qt programs: --help, --version and nothing unknown, parsed before the
// program touches its lock, its bus or its window.
#pragma once

#include <optional>
#include <string>

namespace pembrix {

struct CommandLineRules {
  std::string program;            // the name printed in every line
  std::string help;               // the whole --help text
  bool acceptRelaunched = false;  // the agent's own --relaunched, hidden from the help
};

struct CommandLineOutcome {
  std::optional<int> exitStatus;  // set: end now with this status (help, version or bad usage shown)
  bool relaunched = false;
};

CommandLineOutcome parseCommandLine(int argc, char** argv, const CommandLineRules& rules);

}  // namespace pembrix
