// SPDX-License-Identifier: GPL-2.0-or-later
// What the agent gives each ClamAV program and reads back from it: the one place that builds
// the argument vectors of clamd and freshclam (clamdscan's: scanner/ClientArguments), and which process is a clamd daemon
// (clamd.conf itself is read by ClamdConf).
#pragma once

#include "platform/ProcessList.h"

#include <optional>
#include <string>
#include <vector>

namespace pembrix {

class ClamavTools {
 public:
  // Files of a ClamAV folder, joined as plain text: a folder ending in "/" gives a doubled "/".
  static std::string clamdIn(const std::string& clamavFolder);      // "/sbin/clamd"
  static std::string clamdConfIn(const std::string& clamavFolder);  // "/etc/clamd.conf"
  static std::string clamdscanIn(const std::string& clamavFolder);  // "/bin/clamdscan"
  static std::string freshclamIn(const std::string& clamavFolder);  // "/bin/freshclam"

  // The configuration Debian's clamd reads when it is given none.
  static constexpr const char* kDefaultClamdConf = "/etc/clamav/clamd.conf";

  // clamd: "-c" and the configuration when one is known, else nothing.
  static std::vector<std::string> clamdArguments(const std::optional<std::string>& configFile);

  // freshclam: "--log=" and the update log when one is set, else nothing.
  static std::vector<std::string> freshclamArguments(const std::optional<std::string>& updateLog);

  // A process that is a clamd daemon: its executable (the command line's first word when that
  // is absolute, as it was started, else the file the kernel runs) and its configuration
  // option as given. nullopt for any other process (a clamdscan, an editor on clamd.conf).
  struct ClamdListing {
    long pid = 0;
    std::string executable;
    std::optional<std::string> configFile;
    bool operator==(const ClamdListing&) const = default;
  };
  static std::optional<ClamdListing> clamdDaemonOf(const ProcessInfo& process);
};

}  // namespace pembrix
