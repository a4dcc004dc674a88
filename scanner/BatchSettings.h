// SPDX-License-Identifier: GPL-2.0-or-later
// One worker's immutable parameter set: what setMenuAndParams made of the controller's scan
// parameters and the exclusion patterns. A batch takes one set at its start and keeps it.
#pragma once

#include "scanner/ExclusionPatterns.h"

#include "controller/ScanParameters.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pembrix {

struct BatchSettings {
  // The clamdscan executable ("" when none is known: nothing is scanned) and its leading
  // arguments, in order; the worker appends "--file-list=…". No "--move=": the client would
  // move files it did not scan whole, so the worker moves real detections itself.
  std::string executable;
  std::vector<std::string> arguments;
  // "Q", "T" or "" (report only).
  std::string quarantineOrTrash;
  // The quarantine folder, without "--move=" (kept from the last quarantining set otherwise).
  std::string quarantineLocation;
  // The freedesktop Trash's files folder.
  std::string trashFolder;
  // The engine skips the rest of larger files without a word (0: it reports them).
  std::uint64_t unreportedMaxFileSize = 0;
  ExclusionPatterns excludePatterns;
  // The agent's working folder, home of the list files.
  std::string workingFolder;
  // A client silent this long is stopped and its engine counts as hung.
  std::chrono::milliseconds clientSilenceLimit = ScanParameters::kDefaultClientSilenceLimit;

  // Where this set moves infected files, when it moves them.
  std::optional<std::string> moveFolder() const {
    if (quarantineOrTrash == "Q") return quarantineLocation;
    if (quarantineOrTrash == "T") return trashFolder;
    return std::nullopt;
  }

  // The same set in report-only mode: infected files stay in place.
  std::shared_ptr<const BatchSettings> reportOnly() const {
    auto copy = std::make_shared<BatchSettings>(*this);
    copy->quarantineOrTrash.clear();
    std::erase_if(copy->arguments, [](const std::string& argument) { return argument.rfind("--move=", 0) == 0; });
    return copy;
  }
};

}  // namespace pembrix
