// SPDX-License-Identifier: GPL-2.0-or-later
// The scan parameter set, as the controller hands it to both scan workers: one immutable set
// per start of watching, so that a batch never sees half of an old and half of a new set.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pembrix {

class ExclusionPatterns;

// What a worker does with a file the engine reports infected.
enum class InfectedAction {
  report,      // it stays where it is; the user is told
  quarantine,  // moved into the quarantine folder
  trash,       // moved into the freedesktop Trash
};

struct ScanParameters {
  // The clamdscan executable and its leading arguments, in order ("--multiscan",
  // "--config-file=…", "--fdpass", "--stdout"), built by ClientArguments::leading. Empty
  // `executable`: no client known, no scan. The client never gets a move option: it would also
  // move files over the engine's limits, which are not infected, so the workers move themselves.
  std::string executable;
  std::vector<std::string> arguments;
  InfectedAction action = InfectedAction::report;
  // The quarantine folder while quarantining, else "".
  std::string quarantineFolder;
  // The freedesktop Trash's files folder, where `trash` moves infected files.
  std::string trashFolder;
  // How long a client may print nothing before its engine counts as hung ("EngineWatchdogSeconds").
  std::chrono::milliseconds clientSilenceLimit = kDefaultClientSilenceLimit;

  // Longer than clamd's own MaxScanTime (120 s), which ends a scan that takes too long with a line.
  static constexpr std::chrono::milliseconds kDefaultClientSilenceLimit = std::chrono::seconds(180);
  // The engine's MaxFileSize in bytes when it does not report what it skips (no
  // AlertExceedsMax): a larger file that comes back "OK" was not scanned whole. 0: none.
  std::uint64_t unreportedMaxFileSize = 0;
  // The client's StreamMaxLength when it streams files to a clamd elsewhere: it sends no more of
  // a file and the cut file comes back "OK", so a longer one was not scanned whole. 0: none.
  std::uint64_t streamMaxLength = 0;
  // The user's exclusion patterns as read ("ExcludePatterns"), and compiled once from them; the
  // catch-up's walks share the same set. No `exclusions`: nothing is excluded.
  std::vector<std::string> exclusionExpressions;
  std::shared_ptr<const ExclusionPatterns> exclusions;

  // Equal sets: the same fields and the same expressions (each reading compiles its own).
  bool operator==(const ScanParameters& other) const {
    return executable == other.executable && arguments == other.arguments && action == other.action &&
           quarantineFolder == other.quarantineFolder && trashFolder == other.trashFolder &&
           clientSilenceLimit == other.clientSilenceLimit && unreportedMaxFileSize == other.unreportedMaxFileSize &&
           streamMaxLength == other.streamMaxLength && exclusionExpressions == other.exclusionExpressions;
  }
};

}  // namespace pembrix
