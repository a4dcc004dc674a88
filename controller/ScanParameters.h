// SPDX-License-Identifier: GPL-2.0-or-later
// The scan parameter list, as the controller hands it to both scan workers: one immutable set
// per start of watching, so that a batch never sees half of an old and half of a new set.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pembrix {

struct ScanParameters {
  // The clamdscan executable and its leading arguments, in order ("--move=…", "--multiscan",
  // "--config-file=…", "--fdpass", "--stdout"). Empty `executable`: no client known, no scan.
  std::string executable;
  std::vector<std::string> arguments;
  // "Q", "T" or "" (report only).
  std::string quarantineOrTrash;
  // "--move=" + the quarantine folder while quarantining, else "".
  std::string quarantineLocation;
  // The freedesktop Trash's files folder, where "T" moves infected files.
  std::string trashFolder;
  // How long a client may print nothing before its engine counts as hung ("EngineWatchdogSeconds").
  std::chrono::milliseconds clientSilenceLimit = kDefaultClientSilenceLimit;

  // Longer than clamd's own MaxScanTime (120 s), which ends a scan that takes too long with a line.
  static constexpr std::chrono::milliseconds kDefaultClientSilenceLimit = std::chrono::seconds(180);
  // The engine's MaxFileSize in bytes when it does not report what it skips (no
  // AlertExceedsMax): a larger file that comes back "OK" was not scanned whole. 0: none.
  std::uint64_t unreportedMaxFileSize = 0;

  bool operator==(const ScanParameters&) const = default;
};

}  // namespace pembrix
